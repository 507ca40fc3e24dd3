// Why bringing the tunnel service up failed, as the user is told: the system's error mapped to a
// few cases, each with its text.
#pragma once

#include <string>

#include "app/tunnel/tunnel_error_text.h"
#include "platform/sysext/sysext_backend.h"

namespace veskar {

// Source texts of the "Localizable" strings table for the tunnel service's activation.
namespace SystemExtensionText {
inline constexpr const char* denied =
    "Starting the VESKAR service wasn\u2019t allowed. Try again, or ask an administrator to start "
    "it.";
}  // namespace SystemExtensionText

struct SystemExtensionError {
  enum class Kind { other, denied };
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
