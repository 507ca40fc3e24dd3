// Why activating the tunnel service failed, as the user is told: the system's error mapped to a
// few cases, each with its text from the "Direct" table.
#pragma once

#include <string>

#include "app/settings/site_links.h"
#include "app/tunnel/tunnel_error_text.h"
#include "platform/sysext/sysext_backend.h"

namespace veskar {

// Source texts of the "Direct" strings table for the tunnel service's activation.
namespace SystemExtensionText {
inline constexpr const char* denied =
    "The VESKAR system extension was not allowed. Turn it on in System Settings, then connect "
    "again.";
inline constexpr const char* wrongLocation =
    "Move VESKAR to the Applications folder, then connect again.";
inline constexpr const char* signaturePrefix =
    "This copy of VESKAR isn\u2019t signed for system extensions. Download it again from";
// The product's public web site, named at the end of the signature text.
inline constexpr const char* siteHost = kSiteHost;
inline constexpr const char* rebootRequired = "Restart your Mac to finish updating VESKAR.";
}  // namespace SystemExtensionText

struct SystemExtensionError {
  enum class Kind { other, denied, wrongLocation, signature, rebootRequired };
  Kind kind = Kind::other;
  std::string text;  // `other` only
  bool operator==(const SystemExtensionError&) const = default;

  static SystemExtensionError other(std::string text) { return {Kind::other, std::move(text)}; }
  static SystemExtensionError of(Kind kind) { return {kind, {}}; }

  // Maps the error of a failed activation.
  static SystemExtensionError from(const sysext::Error& error);
  // The user text.
  std::string errorDescription() const;
  // As the connect path reports it: an application error carrying the user text.
  AppError appError() const;
};

}  // namespace veskar
