// Errors and statuses of the tunnel service as providers and the application see them: a domain,
// a code and a description, with the VPN error domain's codes and the session statuses 0-5.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veskar::ne {

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  bool operator==(const Error&) const = default;
};

// The VPN error domain and its codes (start refusals, profile saves).
inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";
enum class VPNErrorCode : std::int64_t {
  configurationInvalid = 1,
  configurationDisabled = 2,
  connectionFailed = 3,
  configurationStale = 4,
  configurationReadWriteFailed = 5,
  configurationUnknown = 6,
};
inline Error vpn_error(VPNErrorCode code, std::string description = {}) {
  return Error{kVPNErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}
inline bool is_vpn_error(const Error& e, VPNErrorCode code) {
  return e.domain == kVPNErrorDomain && e.code == static_cast<std::int64_t>(code);
}

// Errors of the control socket itself (the daemon cannot be reached, a peer is refused, a request
// is malformed); the client library reports them in this domain.
inline constexpr const char* kControlErrorDomain = "com.veskar.control";
enum class ControlErrorCode : std::int64_t {
  unreachable = 1,  // no daemon listens, or the connection broke
  refused = 2,      // the peer is not allowed to drive the daemon
  badRequest = 3,   // malformed frame or request
  notFound = 4,     // no such profile for this caller
  notRunning = 5,   // a provider message while no provider runs
  unsupported = 6,  // unknown operation
  busy = 7,         // the service's limits turn the connection away (too many, or no hello)
};
inline Error control_error(ControlErrorCode code, std::string description) {
  return Error{kControlErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

// Session status, numbered as the application maps it (0-5).
enum class Status : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// Why the system stops a provider; the numbers are the platform's.
enum class StopReason : int {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
  internalError = 17,
};

// A session's status and the error that ended its last run (none after a clean stop).
struct SessionStatus {
  Status status = Status::invalid;
  std::optional<Error> lastDisconnectError;
  bool operator==(const SessionStatus&) const = default;
};

}  // namespace veskar::ne
