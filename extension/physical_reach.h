// What the physical path reaches, per address family, as the split-tunnelling proxy reads it from
// the path monitor's record: a family counts when a default route of that family leaves through
// a physical interface, IPv6 only while that interface also holds a global address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/net/network_path.h"

namespace veskar::extension {

struct PhysicalReach {
  bool v4 = true;
  bool v6 = false;
  bool operator==(const PhysicalReach&) const = default;
};

// One reading of a path, with what the proxy's debug line reports.
struct PhysicalPathReading {
  std::optional<std::string> interface;  // the first physical interface: where relays leave
  PhysicalReach reach;
  bool v6Gateway = false;  // a default route of IPv6 leaves through a physical interface
  bool globalV6 = false;   // the first physical interface holds a global IPv6 address
  std::size_t gateways = 0;
  bool operator==(const PhysicalPathReading&) const = default;
};

namespace physical_path {

// Holds an address in 2000::/3.
bool has_global_ipv6(const net::PathInterface& interface);
// With gateways, each family counts when it has one; without, IPv4 counts when a physical
// interface holds an IPv4 address and IPv6 never does.
PhysicalPathReading read(const net::NetworkPath& path);

}  // namespace physical_path
}  // namespace veskar::extension
