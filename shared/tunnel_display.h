// Merges the extension's snapshot with the system's VPN status into what the application shows,
// and says when the remembered report is stale.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"
#include "shared/system_vpn_status.h"
#include "shared/tunnel_snapshot.h"

namespace veskar::TunnelDisplay {

// After a start, how long a disconnected system status is not believed.
inline constexpr double startGrace = 3;
// How long the system may report connecting before the shown snapshot says the connect stalled.
inline constexpr double stallAfter = 15;
inline constexpr const char* stalledDetail = "connect_stalled";

struct Result {
  TunnelSnapshot shown;
  bool reportedIsStale = false;
  bool operator==(const Result&) const = default;
};

Result reconcile(const TunnelSnapshot& reported, std::optional<SystemVPNStatus> status,
                 std::optional<Date> startedAt, const std::optional<std::string>& relayId,
                 std::optional<Date> connectingSince, Date now);

}  // namespace veskar::TunnelDisplay
