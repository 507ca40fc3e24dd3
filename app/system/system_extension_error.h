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
// The system's own descriptions (systemd's, D-Bus's) go to the log: they are in no language of
// ours and name units and jobs.
inline constexpr const char* notInstalled =
    "The VESKAR service isn\u2019t installed on this computer. Install VESKAR again, then try "
    "again.";
inline constexpr const char* failed = "The VESKAR service couldn\u2019t be started. Try again.";
}  // namespace SystemExtensionText

struct SystemExtensionError {
  enum class Kind { other, denied };
  Kind kind = Kind::other;
  std::string text;  // `other` only: a key of the "Localizable" table
  bool operator==(const SystemExtensionError&) const = default;

  static SystemExtensionError other(std::string text) { return {Kind::other, std::move(text)}; }
  static SystemExtensionError of(Kind kind) { return {kind, {}}; }

  // Maps the error of a failed activation.
  static SystemExtensionError from(const sysext::Error& error);
  // The user text (a key of the "Localizable" table).
  std::string errorDescription() const;
  // As the connect path reports it: an application error carrying the user text.
  AppError appError() const;
};

}  // namespace veskar
