// Activation errors to user texts.
#include "app/system/system_extension_error.h"

namespace veskar {

SystemExtensionError SystemExtensionError::from(const sysext::Error& error) {
  using sysext::ErrorCode;
  if (error.domain != sysext::kErrorDomain) return other(error.description);
  switch (static_cast<ErrorCode>(error.code)) {
    case ErrorCode::forbiddenBySystemPolicy:
    case ErrorCode::requestCanceled:
    case ErrorCode::authorizationRequired:
      return of(Kind::denied);
    default:
      return other(error.description);
  }
}

std::string SystemExtensionError::errorDescription() const {
  if (kind == Kind::denied) return SystemExtensionText::denied;
  return text;
}

AppError SystemExtensionError::appError() const {
  return AppError{sysext::kErrorDomain, static_cast<std::int64_t>(kind), errorDescription()};
}

}  // namespace veskar
