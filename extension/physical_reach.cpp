// The physical path's reach per family.
#include "extension/physical_reach.h"

namespace veskar::extension::physical_path {

using net::is_physical;

bool has_global_ipv6(const net::PathInterface& interface) {
  // The mask 0xe0 keeps the top three bits of the first byte. 2001:db8::20 starts with 0x20 and
  // passes; fe80::20 and fd00::5 both come out as 0xe0 and fail.
  for (const auto& a : interface.addresses)
    if (a.address.is_v6() && (a.address.bytes()[0] & 0xe0) == 0x20) return true;
  return false;
}

PhysicalPathReading read(const net::NetworkPath& path) {
  PhysicalPathReading out;
  const net::PathInterface* first = nullptr;
  bool v4Address = false;
  for (const auto& i : path.interfaces) {
    if (!is_physical(i)) continue;
    if (first == nullptr) first = &i;
    // IPv4 addresses are gathered over all physical interfaces, while the name and globalV6 come
    // from the first one in the path's order.
    for (const auto& a : i.addresses) v4Address = v4Address || a.address.is_v4();
  }
  if (first != nullptr) {
    out.interface = first->name;
    out.globalV6 = has_global_ipv6(*first);
  }
  // Only gateways behind physical interfaces: a default route into a tunnel or a bridge is not
  // the physical path.
  auto physical = [&](const std::optional<net::PathGateway>& g) {
    if (!g) return false;
    for (const auto& i : path.interfaces)
      if (i.index == g->interface_index) return is_physical(i);
    // A gateway whose index matches no listed interface counts as not physical.
    return false;
  };
  bool v4Gateway = physical(path.ipv4_gateway);
  out.v6Gateway = physical(path.ipv6_gateway);
  // Counts gateways, not usable families: an IPv6 gateway without a global address still adds one.
  out.gateways = static_cast<std::size_t>(v4Gateway) + static_cast<std::size_t>(out.v6Gateway);
  if (out.gateways > 0) {
    out.reach = {v4Gateway, out.v6Gateway && out.globalV6};
  } else {
    out.reach = {v4Address, false};
  }
  return out;
}

}  // namespace veskar::extension::physical_path
