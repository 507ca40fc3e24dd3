// Names of path states and interface types, for logs; what reaches a network without a router;
// what makes two paths different.
#include "platform/net/network_path.h"

#include <algorithm>
#include <utility>

namespace veskar::net {

// Turns the path's enums into log names and answers questions about its interfaces. is_physical()
// is the base of the rest: reaches_attached_network() and way_out_changed() both pass over
// interfaces it rejects, so the tunnel's own device cannot count as a way out. The functions keep
// no state and only read their arguments.
std::string_view path_status_name(PathStatus status) {
  switch (status) {
    case PathStatus::satisfied:
      return "satisfied";
    case PathStatus::unsatisfied:
      return "unsatisfied";
    case PathStatus::requires_connection:
      return "requiresConnection";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that compilers
  // can warn when one is added.
  return "unsatisfied";
}

std::string_view interface_type_name(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::wired:
      return "wiredEthernet";
    case InterfaceType::loopback:
      return "loopback";
    case InterfaceType::other:
      return "other";
  }
  return "other";
}

bool is_physical(const PathInterface& interface) {
  return interface.type != InterfaceType::other && interface.type != InterfaceType::loopback;
}

bool reaches_attached_network(const PathInterface& interface) {
  if (!is_physical(interface)) return false;
  return std::any_of(
      interface.addresses.begin(), interface.addresses.end(), [](const InterfaceAddress& a) {
        const auto b = a.address.bytes();
        const bool link_local =
            a.address.is_v4() ? b[0] == 169 && b[1] == 254 : b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        return !link_local;
      });
}

bool way_out_changed(const NetworkPath& before, const NetworkPath& after) {
  // The pairs point into the paths, which outlive them here, so no names or address lists are
  // copied.
  auto ways = [](const NetworkPath& path) {
    std::vector<std::pair<const std::string*, const std::vector<InterfaceAddress>*>> out;
    for (const auto& i : path.interfaces) {
      if (!is_physical(i)) continue;
      out.emplace_back(&i.name, &i.addresses);
    }
    return out;
  };
  const auto a = ways(before), b = ways(after);
  if (a.size() != b.size()) return true;
  // Compared position by position: the same two interfaces in swapped order are a change, because
  // the order is the route preference.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (*a[i].first != *b[i].first || *a[i].second != *b[i].second) return true;
  }
  return before.ipv4_gateway != after.ipv4_gateway || before.ipv6_gateway != after.ipv6_gateway;
}

}  // namespace veskar::net
