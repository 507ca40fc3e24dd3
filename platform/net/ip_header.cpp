// IPv4 (RFC 791) and IPv6 (RFC 8200) fixed headers.
#include "platform/net/ip_header.h"

#include "platform/net/inet_checksum.h"

namespace veskar::net {
namespace {

// Reads a packet's leading bytes into an IpHeader whose address spans point into the caller's
// buffer, so that buffer must outlive the result.
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;

}  // namespace

std::optional<IpHeader> read_ip_header(std::span<const std::uint8_t> p) {
  using inet_checksum::load16;
  if (p.empty()) return std::nullopt;
  IpHeader h;
  const int version = p[0] >> 4;
  if (version == 4) {
    h.length = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    // A length of at least 20 that also fits the packet keeps the fixed offsets read below, up to
    // byte 19, in bounds.
    if (h.length < kIpv4MinHeader || p.size() < h.length) return std::nullopt;
    h.total_length = load16(&p[2]);
    const std::uint16_t fragment = load16(&p[6]);
    // The field counts 8-byte units, so 185 gives 1480; the don't-fragment bit, 0x4000, falls
    // outside both masks.
    h.fragment_offset = static_cast<std::size_t>(fragment & kOffsetMask) * 8;
    h.more_fragments = (fragment & kMoreFragments) != 0;
    h.protocol = p[9];
    h.source = p.subspan(12, 4);
    h.destination = p.subspan(16, 4);
    return h;
  }
  if (version == 6) {
    if (p.size() < kIpv6Header) return std::nullopt;
    h.v6 = true;
    h.length = kIpv6Header;
    // IPv6 counts only the bytes after the fixed header, so a field of 1000 gives 1040.
    h.total_length = kIpv6Header + load16(&p[4]);
    h.protocol = p[6];
    h.source = p.subspan(8, 16);
    h.destination = p.subspan(24, 16);
    return h;
  }
  return std::nullopt;
}

}  // namespace veskar::net
