// IP, TCP and UDP header fields of a logged packet.
#include "platform/flow/logged_packet.h"

#include <algorithm>
#include <array>

namespace veskar::flow {
namespace {

// IP protocol numbers (IANA).
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// IPv6 extension headers that may come before TCP or UDP (RFC 8200 section 4).
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kFragmentHeader = 8;
// Extension headers walked at most; a packet of a local program has one or two.
constexpr int kMaxExtensions = 8;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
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
  if (p.empty()) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4) {
    const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (header < kIpv4MinHeader || p.size() < header) return std::nullopt;
    // Only the first fragment carries the ports.
    if ((be16(p, 6) & 0x1fff) != 0) return std::nullopt;
    std::array<std::uint8_t, 4> s, d;
    std::copy_n(p.begin() + 12, 4, s.begin());
    std::copy_n(p.begin() + 16, 4, d.begin());
    return ports(p[9], p.subspan(header), IpAddress::v4(s), IpAddress::v4(d));
  }
  if (version == 6) {
    if (p.size() < kIpv6Header) return std::nullopt;
    std::array<std::uint8_t, 16> s, d;
    std::copy_n(p.begin() + 8, 16, s.begin());
    std::copy_n(p.begin() + 24, 16, d.begin());
    std::uint8_t next = p[6];
    std::size_t at = kIpv6Header;
    for (int i = 0; i < kMaxExtensions; ++i) {
      if (next != kHopByHop && next != kRouting && next != kFragment &&
          next != kDestinationOptions) {
        return ports(next, p.subspan(at), IpAddress::v6(s), IpAddress::v6(d));
      }
      if (p.size() < at + 8) return std::nullopt;
      std::size_t length = next == kFragment ? kFragmentHeader : (p[at + 1] + 1u) * 8;
      if (next == kFragment && (be16(p, at + 2) & 0xfff8) != 0) return std::nullopt;
      next = p[at];
      at += length;
      if (p.size() < at) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace veskar::flow
