// Error to text.
#include "app/tunnel/tunnel_error_text.h"

namespace veskar {

// Domain and code are matched first, so an error's own text is used just when no mapped code fits.
std::string errorMessage(const AppError& error) {
  if (error.domain == ne::kVPNErrorDomain) {
    switch (error.code) {
      case 1:
      case 2:
      case 4:
        return TunnelErrorText::refreshConfiguration;
      case 3:
        return TunnelErrorText::connectionFailed;
      case 5:
        return TunnelErrorText::needsPermission;
      default:
        break;
    }
  }
  if (error.domain == ne::kControlErrorDomain &&
      error.code == static_cast<std::int64_t>(ne::ControlErrorCode::refused)) {
    return TunnelErrorText::notAllowed;
  }
  // AppError::from leaves this empty, so a service error with an unmapped code, say VPN code 6,
  // gets the generic text.
  if (error.ownDescription) return *error.ownDescription;
  return TunnelErrorText::generic;
}

}  // namespace veskar
