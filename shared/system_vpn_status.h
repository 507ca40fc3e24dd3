// The system's status of a VPN session, as the application sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veskar {

enum class SystemVPNStatus {
  invalid,
  disconnected,
  connecting,
  connected,
  reasserting,
  disconnecting
};

namespace SystemVPNStatusRule {
// From the session manager's numeric status (0-5 in the order above); anything else is
// disconnecting.
SystemVPNStatus fromStatus(std::int64_t status);
std::optional<SystemVPNStatus> fromRawValue(std::string_view raw);
std::string_view rawValue(SystemVPNStatus status);
}  // namespace SystemVPNStatusRule

}  // namespace veskar
