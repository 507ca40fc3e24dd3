// Activation errors to user texts.
#include "app/system/system_extension_error.h"

namespace veskar {

SystemExtensionError SystemExtensionError::from(const sysext::Error& error) {
  using sysext::ErrorCode;
  if (error.domain != sysext::kErrorDomain) return other(error.description);
  switch (static_cast<ErrorCode>(error.code)) {
    case ErrorCode::missingEntitlement:
    case ErrorCode::codeSignatureInvalid:
    case ErrorCode::validationFailed:
      return of(Kind::signature);
    case ErrorCode::unsupportedParentBundleLocation:
      return of(Kind::wrongLocation);
    case ErrorCode::forbiddenBySystemPolicy:
    case ErrorCode::requestCanceled:
    case ErrorCode::authorizationRequired:
      return of(Kind::denied);
    default:
      return other(error.description);
  }
}

std::string SystemExtensionError::errorDescription() const {
  switch (kind) {
    case Kind::denied:
      return SystemExtensionText::denied;
    case Kind::wrongLocation:
      return SystemExtensionText::wrongLocation;
    case Kind::signature:
      return std::string(SystemExtensionText::signaturePrefix) + " " +
             SystemExtensionText::siteHost + ".";
    case Kind::rebootRequired:
      return SystemExtensionText::rebootRequired;
    case Kind::other:
      break;
  }
  return text;
}

AppError SystemExtensionError::appError() const {
  return AppError{sysext::kErrorDomain, static_cast<std::int64_t>(kind), errorDescription()};
}

}  // namespace veskar
