// Activation errors to user texts.
#include "app/system/system_extension_error.h"

#include "app/tunnel/tunnel_log.h"

namespace veskar {

// Turns a backend error into denied or other, logging the raw details first because the result
// keeps only user text. A code is interpreted only within the backend's own domain; anything
// foreign or unlisted becomes the general failure.
SystemExtensionError SystemExtensionError::from(const sysext::Error& error) {
  using sysext::ErrorCode;
  tunnelLog().info("service activation: " + error.domain + " " + std::to_string(error.code) + ": " +
                   error.description);
  if (error.domain != sysext::kErrorDomain) return other(SystemExtensionText::failed);
  switch (static_cast<ErrorCode>(error.code)) {
    case ErrorCode::forbiddenBySystemPolicy:
    case ErrorCode::requestCanceled:
    case ErrorCode::authorizationRequired:
      return of(Kind::denied);
    case ErrorCode::extensionNotFound:
      return other(SystemExtensionText::notInstalled);
    default:
      return other(SystemExtensionText::failed);
  }
}

// A denied error made by `of` has an empty `text`, so its words come from the constant.
std::string SystemExtensionError::errorDescription() const {
  if (kind == Kind::denied) return SystemExtensionText::denied;
  return text;
}

// The code is the kind's number: 0 for other, 1 for denied.
AppError SystemExtensionError::appError() const {
  return AppError{sysext::kErrorDomain, static_cast<std::int64_t>(kind), errorDescription()};
}

}  // namespace veskar
