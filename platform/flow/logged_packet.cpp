// IP, TCP and UDP header fields of a logged packet.
#include "platform/flow/logged_packet.h"

#include <algorithm>
#include <array>

#include "platform/net/ip_header.h"

namespace veskar::flow {
namespace {

using net::kTcp;
using net::kUdp;
// IPv6 extension headers that may come before TCP or UDP (RFC 8200 section 4).
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kFragmentHeader = 8;
// Extension headers walked at most; a packet of a local program has one or two.
constexpr int kMaxExtensions = 8;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

IpAddress address(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    std::array<std::uint8_t, 4> a;
    std::copy_n(bytes.begin(), 4, a.begin());
    return IpAddress::v4(a);
  }
  std::array<std::uint8_t, 16> a;
  std::copy_n(bytes.begin(), 16, a.begin());
  return IpAddress::v6(a);
}

std::optional<LoggedFlow> ports(std::uint8_t protocol, std::span<const std::uint8_t> l4,
                                IpAddress source, IpAddress destination) {
  if ((protocol != kTcp && protocol != kUdp) || l4.size() < 4) return std::nullopt;
  return LoggedFlow{protocol == kTcp ? FlowProtocol::Tcp : FlowProtocol::Udp,
                    {source, be16(l4, 0)},
                    {destination, be16(l4, 2)}};
}

}  // namespace

std::optional<LoggedFlow> parse_logged_packet(std::span<const std::uint8_t> p) {
  const auto ip = net::read_ip_header(p);
  // Only the first fragment carries the ports.
  if (!ip || ip->fragment_offset != 0) return std::nullopt;
  const IpAddress source = address(ip->source), destination = address(ip->destination);
  std::uint8_t next = ip->protocol;
  std::size_t at = ip->length;
  if (!ip->v6) return ports(next, p.subspan(at), source, destination);
  for (int i = 0; i < kMaxExtensions; ++i) {
    if (next != kHopByHop && next != kRouting && next != kFragment && next != kDestinationOptions) {
      return ports(next, p.subspan(at), source, destination);
    }
    if (p.size() < at + 8) return std::nullopt;
    std::size_t length = next == kFragment ? kFragmentHeader : (p[at + 1] + 1u) * 8;
    if (next == kFragment && (be16(p, at + 2) & 0xfff8) != 0) return std::nullopt;
    next = p[at];
    at += length;
    if (p.size() < at) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace veskar::flow
