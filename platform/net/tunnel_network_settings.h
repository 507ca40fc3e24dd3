// The network settings of the tunnel device as the provider hands them over: addresses with their
// prefixes, routes into the tunnel, resolvers with their match domains, MTU and the relay address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace veskar::net {

struct IpPrefix {
  IpAddress address;
  std::uint8_t length = 0;

  // "address/length" with a length within the family's width; nullopt otherwise.
  static std::optional<IpPrefix> parse(std::string_view text);
  // The default route of a family: 0.0.0.0/0 or ::/0.
  static IpPrefix default_route(IpAddress::Family family);
  bool is_default() const { return length == 0; }
  std::string to_string() const;
  bool operator==(const IpPrefix&) const = default;
};

// Settings of one address family (both use prefix lengths; an IPv4 mask is its prefix length).
struct IpSettings {
  std::vector<IpPrefix> addresses;
  std::vector<IpPrefix> included_routes;  // sent into the tunnel
  bool operator==(const IpSettings&) const = default;
};

struct DnsSettings {
  std::vector<std::string> servers;  // IP literals; anything else cannot be applied and is skipped
  // Domains resolved by these servers; one empty string means every domain.
  std::vector<std::string> match_domains;
  bool operator==(const DnsSettings&) const = default;
};

struct TunnelNetworkSettings {
  std::string tunnel_remote_address;
  std::optional<IpSettings> ipv4;
  std::optional<IpSettings> ipv6;
  std::optional<DnsSettings> dns;
  std::optional<std::uint16_t> mtu;
  bool operator==(const TunnelNetworkSettings&) const = default;
};

}  // namespace veskar::net
