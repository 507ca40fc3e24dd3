// Segmentation of offload reads, the way the kernel segments a TSO or USO packet in software
// (net/ipv4/tcp_offload.c, net/ipv4/udp_offload.c): headers copied per segment, lengths and
// checksums per segment, the IPv4 id counting up, PSH and FIN on the last TCP segment only and
// CWR on the first only.
#include "platform/net/tun_splitter.h"

#include <cstring>
#include <optional>

#include "platform/net/inet_checksum.h"
#include "platform/net/ip_header.h"
#include "platform/net/vnet_header.h"

namespace veskar::net::tun_splitter {
namespace {

using inet_checksum::load16;
using inet_checksum::load32;
using inet_checksum::store16;
using inet_checksum::store32;

using tcp_flags::kCwr;
using tcp_flags::kFin;
using tcp_flags::kPsh;

constexpr std::size_t kUdpHeader = 8;

// What a read holds: its header and the packet after it, and for an offload packet its layout.
struct Layout {
  VnetHeader header;
  std::span<const std::uint8_t> packet;
  bool v6 = false;
  std::uint8_t protocol = 0;
  std::size_t l4 = 0;       // where the TCP or UDP header starts
  std::size_t headers = 0;  // IP and transport headers
  std::size_t segments = 1;
};

std::optional<Layout> layout_of(std::span<const std::uint8_t> read) {
  if (read.size() <= kVnetHeaderSize) return std::nullopt;
  Layout l;
  std::memcpy(&l.header, read.data(), kVnetHeaderSize);
  l.packet = read.subspan(kVnetHeaderSize);
  const std::span<const std::uint8_t> p = l.packet;
  const std::uint8_t gso = l.header.gso_type & ~vnet::kGsoEcn;
  if (l.header.flags & vnet::kNeedsChecksum) {
    if (std::size_t{l.header.csum_start} + l.header.csum_offset + 2 > p.size()) {
      return std::nullopt;
    }
  }
  if (gso == vnet::kGsoNone) return l;
  if (gso != vnet::kGsoTcp4 && gso != vnet::kGsoTcp6 && gso != vnet::kGsoUdp) return std::nullopt;
  // The transport header starts where the checksum does; IPv6 extension headers, if any, are
  // copied with the fixed header.
  if (!(l.header.flags & vnet::kNeedsChecksum) || l.header.gso_size == 0) return std::nullopt;
  l.l4 = l.header.csum_start;
  const auto ip = read_ip_header(p);
  if (!ip || ip->total_length != p.size()) return std::nullopt;
  l.v6 = ip->v6;
  if (l.v6) {
    if (gso == vnet::kGsoTcp4 || l.l4 < ip->length) return std::nullopt;
    l.protocol = l.l4 == ip->length ? ip->protocol : (gso == vnet::kGsoUdp ? kUdp : kTcp);
  } else {
    if (gso == vnet::kGsoTcp6 || l.l4 != ip->length) return std::nullopt;
    l.protocol = ip->protocol;
  }
  if (gso == vnet::kGsoUdp) {
    if (l.protocol != kUdp || l.header.csum_offset != kUdpChecksumOffset) return std::nullopt;
    l.headers = l.l4 + kUdpHeader;
  } else {
    if (l.protocol != kTcp || l.header.csum_offset != kTcpChecksumOffset || p.size() < l.l4 + 20) {
      return std::nullopt;
    }
    l.headers = l.l4 + static_cast<std::size_t>(p[l.l4 + 12] >> 4) * 4;
    if (l.headers < l.l4 + 20) return std::nullopt;
  }
  if (l.headers > p.size() || l.headers < l.l4 + kUdpHeader) return std::nullopt;
  const std::size_t payload = p.size() - l.headers;
  l.segments = payload == 0 ? 1 : (payload + l.header.gso_size - 1) / l.header.gso_size;
  if (l.segments > kMaxSegments) return std::nullopt;
  return l;
}

// Completes the checksum the kernel left open: the field holds the pseudo-header's sum.
void complete_checksum(std::span<std::uint8_t> p, const VnetHeader& h) {
  std::uint8_t* field = p.data() + h.csum_start + h.csum_offset;
  std::uint16_t sum = inet_checksum::fold(inet_checksum::add(p.subspan(h.csum_start)));
  sum = static_cast<std::uint16_t>(~sum);
  // A zero UDP checksum would say there is none.
  if (sum == 0 && h.csum_offset == kUdpChecksumOffset) sum = 0xffff;
  store16(field, sum);
}

}  // namespace

std::size_t bytes_needed(std::span<const std::uint8_t> read) {
  auto l = layout_of(read);
  if (!l) return 0;
  if (l->segments == 1 || l->header.gso_type == vnet::kGsoNone) return l->packet.size();
  return l->packet.size() + (l->segments - 1) * l->headers;
}

std::size_t split(std::span<const std::uint8_t> read, PacketBurst& out) {
  auto found = layout_of(read);
  if (!found) return 0;
  const Layout& l = *found;
  const std::span<const std::uint8_t> p = l.packet;
  if (out.room() < bytes_needed(read)) return 0;
  if (l.header.gso_type == vnet::kGsoNone) {
    out.append(p);
    if (l.header.flags & vnet::kNeedsChecksum)
      complete_checksum(out.packet(out.size() - 1), l.header);
    return 1;
  }

  const bool udp = l.protocol == kUdp;
  const std::size_t payload = p.size() - l.headers;
  const std::size_t gso = l.header.gso_size;
  const std::uint16_t id = l.v6 ? 0 : load16(&p[4]);
  const std::uint32_t seq = udp ? 0 : load32(&p[l.l4 + 4]);
  const std::uint8_t flags = udp ? 0 : p[l.l4 + 13];
  const std::size_t checksum_at = l.l4 + (udp ? kUdpChecksumOffset : kTcpChecksumOffset);
  for (std::size_t i = 0; i < l.segments; ++i) {
    const std::size_t from = i * gso;
    const std::size_t length = std::min(gso, payload - std::min(payload, from));
    const std::size_t total = l.headers + length;
    std::uint8_t* s = out.prepare(total).data();
    std::memcpy(s, p.data(), l.headers);
    std::memcpy(s + l.headers, p.data() + l.headers + from, length);
    if (l.v6) {
      store16(s + 4, static_cast<std::uint16_t>(total - 40));
    } else {
      store16(s + 2, static_cast<std::uint16_t>(total));
      store16(s + 4, static_cast<std::uint16_t>(id + i));
      store16(s + 10, 0);
      store16(s + 10,
              static_cast<std::uint16_t>(~inet_checksum::fold(inet_checksum::add({s, l.l4}))));
    }
    std::uint8_t* t = s + l.l4;
    const std::size_t l4_length = total - l.l4;
    if (udp) {
      store16(t + 4, static_cast<std::uint16_t>(l4_length));
    } else {
      store32(t + 4, seq + static_cast<std::uint32_t>(from));
      std::uint8_t f = flags;
      if (i + 1 < l.segments) f &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (i > 0) f &= static_cast<std::uint8_t>(~kCwr);
      t[13] = f;
    }
    store16(s + checksum_at, 0);
    std::uint16_t sum = static_cast<std::uint16_t>(~inet_checksum::fold(inet_checksum::add(
        {t, l4_length}, inet_checksum::pseudo_header(s, l.v6, l.protocol, l4_length))));
    if (sum == 0 && udp) sum = 0xffff;
    store16(s + checksum_at, sum);
    out.commit(total);
  }
  return l.segments;
}

}  // namespace veskar::net::tun_splitter
