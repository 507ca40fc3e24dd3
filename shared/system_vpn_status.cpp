// Conversions of SystemVPNStatus.
#include "shared/system_vpn_status.h"

#include <array>

namespace veskar::SystemVPNStatusRule {
namespace {
// Indexed by the numeric value of SystemVPNStatus, so the texts must keep the enum's order; both
// text conversions depend on it.
constexpr std::array<std::string_view, 6> kRaw = {"invalid",   "disconnected", "connecting",
                                                  "connected", "reasserting",  "disconnecting"};
}

SystemVPNStatus fromStatus(std::int64_t status) {
  // Checked before the cast, which would accept 6 or -1 and yield a value with no entry in kRaw.
  if (status < 0 || status > 5) return SystemVPNStatus::disconnecting;
  return static_cast<SystemVPNStatus>(status);
}

std::optional<SystemVPNStatus> fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kRaw.size(); ++i) {
    if (kRaw[i] == raw) return static_cast<SystemVPNStatus>(i);
  }
  return std::nullopt;
}

std::string_view rawValue(SystemVPNStatus status) {
  return kRaw[static_cast<std::size_t>(status)];
}

}  // namespace veskar::SystemVPNStatusRule
