// The kill switch's ruleset. Output and forwarding are dropped by policy; what is accepted is the
// loopback, the tunnel, the daemon's marked sockets, DHCP and IPv6 neighbour discovery, and with
// local networks allowed the attached networks, link-local and multicast. Everything else is
// rejected so that callers fail fast.
#include "platform/net/kill_switch_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace veskar::net::kill_switch_rules {

namespace {

bool safe_interface_name(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string chain(const char* name, const char* hook, const KillSwitchOptions& o) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", o.mark);
  std::string tun = "\"" + o.tunnel_interface + "\"";
  std::string c = std::string("  chain ") + name + " {\n    type filter hook " + hook +
                  " priority filter; policy drop;\n";
  if (std::string(hook) == "output") {
    c += "    oifname \"lo\" accept\n";
    c += "    meta mark " + std::string(mark) + " accept\n";
  }
  c += "    oifname " + tun + " accept\n";
  if (std::string(hook) == "forward") c += "    iifname " + tun + " accept\n";
  if (std::string(hook) == "output") {
    c += "    udp sport 68 udp dport 67 accept\n";
    c += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
         "ip6 hoplimit 255 accept\n";
    c += "    ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept\n";
  }
  if (o.allow_local_networks) {
    std::string v4, v6;
    for (const auto& p : o.local_networks) {
      if (p.length == 0) continue;  // a default route is no local network
      (p.address.is_v4() ? v4 : v6) += network_of(p).to_string() + ", ";
    }
    c += "    ip daddr { " + v4 + kLinkIPv4 + " } accept\n";
    c += "    ip6 daddr { " + v6 + kLinkIPv6 + " } accept\n";
  }
  c += "    meta l4proto tcp reject with tcp reset\n";
  c += "    reject with icmpx type admin-prohibited\n";
  c += "  }\n";
  return c;
}

}  // namespace

IpPrefix network_of(const IpPrefix& prefix) {
  auto bytes = prefix.address.bytes();
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int kept = std::clamp(static_cast<int>(prefix.length) - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> kept);
  }
  if (prefix.address.is_v4()) return {IpAddress::v4({b[0], b[1], b[2], b[3]}), prefix.length};
  return {IpAddress::v6(b), prefix.length};
}

std::vector<IpPrefix> attached_networks(const NetworkPath& path,
                                        std::string_view tunnel_interface) {
  std::vector<IpPrefix> found;
  for (const auto& i : path.interfaces) {
    if (i.type == InterfaceType::loopback || i.name == tunnel_interface) continue;
    for (const auto& a : i.addresses) {
      auto network = network_of({a.address, a.prefix_length});
      if (network.length == 0) continue;
      if (std::find(found.begin(), found.end(), network) == found.end()) found.push_back(network);
    }
  }
  return found;
}

std::optional<std::string> install(const KillSwitchOptions& options) {
  if (!safe_interface_name(options.tunnel_interface)) return std::nullopt;
  std::string table = std::string("inet ") + kKillSwitchTable;
  // "add" makes sure there is a table to delete, so the same text installs and replaces.
  return "add table " + table + "\ndelete table " + table + "\ntable " + table + " {\n" +
         chain("output", "output", options) + chain("forward", "forward", options) + "}\n";
}

std::string remove() {
  std::string table = std::string("inet ") + kKillSwitchTable;
  return "add table " + table + "\ndelete table " + table + "\n";
}

}  // namespace veskar::net::kill_switch_rules
