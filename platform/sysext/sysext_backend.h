// The system's side of activating the tunnel service: properties and activation requests whose
// answers arrive as delegate calls, as the application's activator expects them. The real backend
// drives the package-installed systemd unit; tests use the fake in testing/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/error.h"

namespace veskar::sysext {

// The unit the package installs; the application only enables, starts and restarts it.
inline constexpr const char* kUnitName = "veskar-tunneld.service";

// Failures carry the system-extension error domain's numbers so that the application maps them
// the same way on every platform; only the codes a systemd unit can give are here.
inline constexpr const char* kErrorDomain = "OSSystemExtensionErrorDomain";
enum class ErrorCode : std::int64_t {
  unknown = 1,
  extensionNotFound = 4,         // no such unit
  forbiddenBySystemPolicy = 10,  // polkit or the unit's mask refused
  requestCanceled = 11,          // a password dialog or a replacement was cancelled
  authorizationRequired = 13,    // polkit wanted a dialog that could not be shown
};
using Error = ne::Error;
inline Error sysext_error(ErrorCode code, std::string description) {
  return Error{kErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

// A build of the service: its bundle version and short version texts.
struct Version {
  std::string build;
  std::string shortVersion;
  bool operator==(const Version&) const = default;
};

// One installed copy as a properties answer lists it.
struct ExtensionProperties {
  // Nothing when the running copy could not say which build it is.
  std::optional<Version> version;
  bool enabled = false;
  bool awaitingUserApproval = false;
  bool uninstalling = false;
  bool operator==(const ExtensionProperties&) const = default;
};

using RequestId = std::uint64_t;
enum class ReplacementAction { cancel, replace };

// Answers to requests. Every call runs on the backend's executor, after the submitting call has
// returned; the replacement question is answered synchronously.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction actionForReplacing(RequestId request, const Version& existing,
                                               const Version& replacement) = 0;
  virtual void needsUserApproval(RequestId request) = 0;
  virtual void didFinish(RequestId request) = 0;
  virtual void didFail(RequestId request, const Error& error) = 0;
  virtual void foundProperties(RequestId request, std::vector<ExtensionProperties> properties) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The installed copies of the service, answered by foundProperties (or didFail).
  virtual RequestId submitPropertiesRequest(RequestDelegate& delegate) = 0;
  // Brings the service up (enable, start, replace a running copy of another build), answered by
  // didFinish or didFail, with needsUserApproval and the replacement question on the way.
  virtual RequestId submitActivationRequest(RequestDelegate& delegate) = 0;
};

}  // namespace veskar::sysext
