// The record of the machine's network path: whether traffic can leave, over which interfaces (most
// preferred first) with which addresses, and through which default gateways. Two paths that differ
// in any of these are different paths: a new address on the same interface is a new network.
// Traffic can leave by a default route over a usable interface, and also without one over a
// physical interface holding an address beyond its link: a relay on the attached network needs no
// router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace veskar::net {

enum class PathStatus { unsatisfied, satisfied, requires_connection };

// Other covers tunnels (our own device included), bridges and anything not recognised.
enum class InterfaceType { other, wifi, cellular, wired, loopback };

std::string_view path_status_name(PathStatus status);
std::string_view interface_type_name(InterfaceType type);

struct InterfaceAddress {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

struct PathInterface {
  std::string name;
  std::uint32_t index = 0;
  InterfaceType type = InterfaceType::other;
  std::vector<InterfaceAddress> addresses;  // usable, lasting ones (no privacy addresses), sorted
  bool operator==(const PathInterface&) const = default;
};

// The next hop of a family's preferred default route.
struct PathGateway {
  IpAddress address;
  std::uint32_t interface_index = 0;
  bool operator==(const PathGateway&) const = default;
};

struct NetworkPath {
  PathStatus status = PathStatus::unsatisfied;
  std::vector<PathInterface> interfaces;  // route order
  std::optional<PathGateway> ipv4_gateway;
  std::optional<PathGateway> ipv6_gateway;
  bool operator==(const NetworkPath&) const = default;
};

// Wired, Wi-Fi or cellular: neither loopback nor "other" (tunnels, our own device among them, and
// bridges).
bool is_physical(const PathInterface& interface);

// Whether a usable interface reaches the network it is attached to without a default route:
// wired, Wi-Fi or cellular, holding an address that is not link-local (such an address a link
// gets by itself, with no network behind it).
bool reaches_attached_network(const PathInterface& interface);

// Whether two paths leave the machine differently: other interfaces in route order, or the same
// ones with other addresses, or other default gateways (another network on the same device).
// Only physical interfaces count.
bool way_out_changed(const NetworkPath& before, const NetworkPath& after);

}  // namespace veskar::net
