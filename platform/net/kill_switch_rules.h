// The kill switch's nftables ruleset as text, built from its options alone so that it can be read
// and tested without the kernel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/kill_switch.h"
#include "platform/net/network_path.h"

namespace veskar::net::kill_switch_rules {

// Link-local, multicast and broadcast: let through with local networks allowed, besides the
// attached networks themselves.
inline constexpr const char* kLinkIPv4 = "169.254.0.0/16, 224.0.0.0/4, 255.255.255.255";
inline constexpr const char* kLinkIPv6 = "fe80::/10, ff00::/8";

// The network a prefix names: its address with the host bits cleared.
IpPrefix network_of(const IpPrefix& prefix);
// The networks attached to the path's interfaces (each address's connected network), bar the
// loopback and the tunnel's own device; in the path's order, each once.
std::vector<IpPrefix> attached_networks(const NetworkPath& path,
                                        std::string_view tunnel_interface = kTunnelInterface);

// One transaction that creates the table or replaces the one in place; nullopt when the
// interface name could not be written safely into the ruleset.
std::optional<std::string> install(const KillSwitchOptions& options);
// One transaction that removes the table, present or not.
std::string remove();

}  // namespace veskar::net::kill_switch_rules
