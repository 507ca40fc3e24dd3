// Names and numbers the tunnel's routing shares between the settings applier, the kill switch and
// protected sockets.
#pragma once

#include <cstdint>

namespace veskar::net {

// The tunnel device the daemon creates and owns.
inline constexpr const char* kTunnelInterface = "veskar0";
// Policy-routing table holding the tunnel's default routes.
inline constexpr std::uint32_t kTunnelTable = 51820;
// SO_MARK of the daemon's own sockets: they skip the tunnel table and pass the kill switch.
inline constexpr std::uint32_t kProtectedMark = 0x1;
// Rule priorities: the main-table lookup without default routes is consulted before the
// tunnel-table rule, so that more specific main routes (the local network) keep working.
inline constexpr std::uint32_t kSuppressRulePriority = 32764;
inline constexpr std::uint32_t kTunnelRulePriority = 32765;

}  // namespace veskar::net
