// The few texts the tunnel control shows when something fails, and the one mapping from an error
// to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ne/error.h"

namespace veskar {

// An error as the user-facing mapping sees it: the service's domain and code, or one of the
// application's own errors that carries a text of its own.
struct AppError {
  std::string domain;
  std::int64_t code = 0;
  std::optional<std::string> ownDescription;
  bool operator==(const AppError&) const = default;

  // A service error: its description is the service's, never shown to the user.
  static AppError from(const ne::Error& error) { return AppError{error.domain, error.code, {}}; }
};

namespace TunnelErrorText {
inline constexpr const char* refreshConfiguration =
    "The VPN configuration needs to be refreshed. Try connecting again.";
inline constexpr const char* connectionFailed =
    "The connection couldn\u2019t be established. Try again or choose another location.";
inline constexpr const char* needsPermission =
    "The VESKAR service couldn\u2019t store the VPN configuration. Try connecting again.";
// The service refused this user: neither root, nor in its group, nor authorised by polkit.
inline constexpr const char* notAllowed =
    "You\u2019re not allowed to control the VESKAR service. Ask an administrator to add you to the "
    "\u201cveskar\u201d group, then log in again.";
inline constexpr const char* generic = "Something went wrong on this device. Try again.";
inline constexpr const char* disconnectFailed = "Couldn\u2019t disconnect. Try again.";
inline constexpr const char* noServers =
    "No servers are available right now. Try again in a moment.";
}  // namespace TunnelErrorText

std::string errorMessage(const AppError& error);
inline std::string errorMessage(const ne::Error& error) {
  return errorMessage(AppError::from(error));
}

}  // namespace veskar
