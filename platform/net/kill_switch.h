// The kill switch: one nftables table that lets only the tunnel, the daemon's marked sockets and
// the bare essentials of the local link out while it is installed. It is a kernel object, so it
// outlives the process that installed it (fail closed) until it is removed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/net_error.h"
#include "platform/net/routing.h"
#include "platform/net/tunnel_network_settings.h"
#include "platform/result.h"

namespace veskar::net {

inline constexpr const char* kKillSwitchTable = "veskar_ks";  // family inet

struct KillSwitchOptions {
  // Devices on the local network stay reachable: the networks attached to the machine's own
  // interfaces (below), link-local and multicast; never whole private ranges, which can lie
  // behind the gateway.
  bool allow_local_networks = false;
  // The attached networks (their connected routes); host bits are ignored.
  std::vector<IpPrefix> local_networks;
  std::string tunnel_interface = kTunnelInterface;
  std::uint32_t mark = kProtectedMark;
  bool operator==(const KillSwitchOptions&) const = default;
};

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Installs the table or replaces it, in one transaction (no moment without it).
  virtual Result<void, NetError> enable(const KillSwitchOptions& options) = 0;
  // Removes the table; removing an absent table succeeds.
  virtual Result<void, NetError> disable() = 0;
  // Whether the table is in place (for instance left by an earlier run).
  virtual Result<bool, NetError> installed() = 0;
};

// Through libnftables, in the calling thread's network namespace.
Result<std::unique_ptr<KillSwitch>, NetError> make_kill_switch();

}  // namespace veskar::net
