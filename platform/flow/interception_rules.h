// The interception of other programs' flows as text: nftables marks their new outbound TCP and
// UDP packets, policy routing loops marked packets back through loopback, where `tproxy` hands
// them to the flow host's listeners; flows to local destinations stay with the system, their
// first packets logged. Built from options alone so it can be read without a kernel.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/routing.h"

namespace veskar::flow {

inline constexpr const char* kInterceptTable = "veskar_split";  // family inet
// Mark of intercepted packets, routed to kInterceptRouteTable.
inline constexpr std::uint32_t kInterceptMark = 0x40;
// SO_MARK of the flow host's own sockets for flows it carries over normal routing: skipped by
// the interception, yet still routed into the tunnel (it is not net::kProtectedMark).
inline constexpr std::uint32_t kPassThroughMark = 0x2;
// Table holding `local default dev lo` for both families.
inline constexpr std::uint32_t kInterceptRouteTable = 51821;
// Before the tunnel's rules, so intercepted packets never reach the tunnel table.
inline constexpr std::uint32_t kInterceptRulePriority = 32000;
// Packet log group of the first packets of flows to local destinations (left to the system, but
// told to the proxy for its counters): TCP connection requests, and a UDP socket's first datagram
// after kLocalUdpQuietSeconds without any.
inline constexpr std::uint16_t kLocalFlowLogGroup = 51821;
inline constexpr int kLocalUdpQuietSeconds = 120;

struct InterceptionOptions {
  std::uint16_t port = 0;  // the listeners' port on 127.0.0.1 and ::1
  bool operator==(const InterceptionOptions&) const = default;
};

namespace interception_rules {

// One transaction creating the table or replacing the one in place.
std::string install(const InterceptionOptions& options);
// One transaction removing the table, present or not.
std::string remove();

}  // namespace interception_rules
}  // namespace veskar::flow
