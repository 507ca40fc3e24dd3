// Receive-offload merging for TUN writes.
#include "platform/net/tun_coalescer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/net/inet_checksum.h"
#include "platform/net/ip_header.h"

namespace veskar::net::tun_coalescer {
namespace {

using inet_checksum::load16;
using inet_checksum::load32;
using inet_checksum::store16;

using tcp_flags::kAck;
using tcp_flags::kPsh;

// A packet that may take part in a run, with its parts; nothing for any other.
std::optional<Segment> parse(std::span<const std::uint8_t> p) {
  const auto ip = read_ip_header(p);
  if (!ip || ip->total_length != p.size()) return std::nullopt;
  if (!ip->v6 && (ip->length != 20 || ip->fragment() ||
                  inet_checksum::fold(inet_checksum::add({p.data(), 20})) != 0xffff)) {
    return std::nullopt;
  }
  Segment s;
  s.v6 = ip->v6;
  s.protocol = ip->protocol;
  s.ip_header = ip->length;
  const std::uint8_t* l4 = p.data() + s.ip_header;
  const std::size_t l4_length = p.size() - s.ip_header;
  if (s.protocol == kTcp) {
    if (l4_length < 20) return std::nullopt;
    s.l4_header = static_cast<std::size_t>(l4[12] >> 4) * 4;
    s.flags = l4[13];
    // No reserved or ECN bits, only ACK and PSH among the flags, and data to carry.
    if ((l4[12] & 0x0f) != 0 || (s.flags & ~(kAck | kPsh)) != 0 || (s.flags & kAck) == 0 ||
        s.l4_header < 20 || s.l4_header >= l4_length) {
      return std::nullopt;
    }
    s.seq = load32(l4 + 4);
  } else if (s.protocol == kUdp) {
    // A datagram without a checksum (IPv4 allows it) is left as it is.
    if (l4_length <= 8 || load16(l4 + 4) != l4_length || load16(l4 + 6) == 0) return std::nullopt;
    s.l4_header = 8;
  } else {
    return std::nullopt;
  }
  s.payload = l4_length - s.l4_header;
  // The merged checksum is the kernel's to compute: a damaged segment must not be laundered.
  if (inet_checksum::fold(inet_checksum::add(
          {l4, l4_length}, inet_checksum::pseudo_header(p.data(), s.v6, s.protocol, l4_length))) !=
      0xffff) {
    return std::nullopt;
  }
  return s;
}

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// Whether `b`, of `a`'s flow (same addresses and ports), has `a`'s other headers, bar lengths,
// ids, sequence and checksums.
bool same_headers(std::span<const std::uint8_t> a, const Segment& sa,
                  std::span<const std::uint8_t> b, const Segment& sb) {
  if (sa.l4_header != sb.l4_header) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  if (sa.v6) {
    // Traffic class and flow label; hop limit.
    if (!same_bytes(x, y, 0, 4) || x[7] != y[7]) return false;
  } else {
    // Type of service; don't-fragment; time to live.
    if (x[1] != y[1] || (x[6] & 0x40) != (y[6] & 0x40) || x[8] != y[8]) return false;
  }
  if (sa.protocol == kUdp) return true;
  const std::uint8_t* tx = x + sa.ip_header;
  const std::uint8_t* ty = y + sb.ip_header;
  // Acknowledgement; header length; window; options.
  return same_bytes(tx, ty, 8, 13) && same_bytes(tx, ty, 14, 16) &&
         same_bytes(tx, ty, 20, sa.l4_header);
}

// The flow a packet belongs to as far as its order matters: IP version, addresses, protocol and
// ports; nothing for a packet whose flow cannot be read (fragments, other protocols).
std::optional<FlowKey> flow_of(std::span<const std::uint8_t> p) {
  const auto ip = read_ip_header(p);
  if (!ip || ip->fragment()) return std::nullopt;
  FlowKey key{};
  key.v6 = ip->v6;
  key.protocol = ip->protocol;
  if ((key.protocol != kTcp && key.protocol != kUdp) || p.size() < ip->length + 4) {
    return std::nullopt;
  }
  std::memcpy(key.addresses.data(), ip->source.data(), ip->source.size());
  std::memcpy(key.addresses.data() + ip->source.size(), ip->destination.data(),
              ip->destination.size());
  std::memcpy(key.ports.data(), &p[ip->length], 4);
  return key;
}

}  // namespace

void plan(std::span<const std::span<const std::uint8_t>> packets, Plan& out) {
  const std::size_t n = packets.size();
  out.order.clear();
  out.runs.clear();
  out.segments.resize(n);
  out.flows.resize(n);
  out.taken.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    out.segments[i] = parse(packets[i]);
    out.flows[i] = flow_of(packets[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (out.taken[i]) continue;
    out.taken[i] = true;
    out.order.push_back(i);
    std::size_t length = 1;
    const auto& first = out.segments[i];
    if (first && (first->flags & kPsh) == 0) {
      std::size_t total = packets[i].size();
      std::size_t prev = i;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (out.taken[j]) continue;
        // Another flow's packets may go before or after this run; this flow's own may not be
        // overtaken, nor may those of a flow that cannot be told.
        if (!out.flows[j]) break;
        if (*out.flows[j] != *out.flows[i]) continue;
        const auto& next = out.segments[j];
        const auto& last = *out.segments[prev];
        if (!next || !same_headers(packets[prev], last, packets[j], *next) ||
            (next->protocol == kTcp &&
             next->seq != last.seq + static_cast<std::uint32_t>(last.payload)) ||
            next->payload > first->payload || total + next->payload > kMaxMerged) {
          break;
        }
        out.taken[j] = true;
        out.order.push_back(j);
        ++length;
        total += next->payload;
        prev = j;
        // A shorter segment or a push ends the run, as it ends a sender's burst.
        if (next->payload < first->payload || (next->flags & kPsh) != 0) break;
      }
    }
    out.runs.push_back(length);
  }
}

void build(std::span<const std::span<const std::uint8_t>> run, std::vector<std::uint8_t>& out) {
  VnetHeader header;
  if (run.size() == 1) {
    out.resize(kVnetHeaderSize + run[0].size());
    std::memcpy(out.data(), &header, kVnetHeaderSize);
    std::memcpy(out.data() + kVnetHeaderSize, run[0].data(), run[0].size());
    return;
  }
  const Segment first = *parse(run[0]);
  const std::size_t headers = first.ip_header + first.l4_header;
  const bool udp = first.protocol == kUdp;
  std::size_t total = headers;
  for (const auto& packet : run) total += packet.size() - headers;
  out.resize(kVnetHeaderSize + total);

  header.flags = vnet::kNeedsChecksum;
  header.gso_type = udp ? vnet::kGsoUdp : first.v6 ? vnet::kGsoTcp6 : vnet::kGsoTcp4;
  header.hdr_len = static_cast<std::uint16_t>(headers);
  header.gso_size = static_cast<std::uint16_t>(first.payload);
  header.csum_start = static_cast<std::uint16_t>(first.ip_header);
  const std::size_t checksum_at = udp ? kUdpChecksumOffset : kTcpChecksumOffset;
  header.csum_offset = static_cast<std::uint16_t>(checksum_at);
  std::memcpy(out.data(), &header, kVnetHeaderSize);

  std::uint8_t* ip = out.data() + kVnetHeaderSize;
  std::memcpy(ip, run[0].data(), headers);
  std::uint8_t* at = ip + headers;
  for (const auto& packet : run) {
    std::memcpy(at, packet.data() + headers, packet.size() - headers);
    at += packet.size() - headers;
  }
  std::uint8_t* l4 = ip + first.ip_header;
  const std::size_t l4_length = total - first.ip_header;
  if (udp) {
    store16(l4 + 4, static_cast<std::uint16_t>(l4_length));  // the kernel cuts it per datagram
  } else {
    l4[13] |= run.back()[first.ip_header + 13] & kPsh;
  }
  if (first.v6) {
    store16(ip + 4, static_cast<std::uint16_t>(total - 40));
  } else {
    store16(ip + 2, static_cast<std::uint16_t>(total));
    store16(ip + 10, 0);
    store16(ip + 10,
            static_cast<std::uint16_t>(~inet_checksum::fold(inet_checksum::add({ip, 20}))));
  }
  // A partial checksum holds the pseudo-header's sum; the kernel adds the segment's own.
  store16(l4 + checksum_at, inet_checksum::fold(inet_checksum::pseudo_header(
                                ip, first.v6, first.protocol, l4_length)));
}

std::size_t write_batch(int fd, std::span<const std::span<const std::uint8_t>> packets,
                        Scratch& scratch) {
  static constexpr std::uint8_t kPlain[kVnetHeaderSize] = {};
  auto write_one = [fd](std::span<const std::uint8_t> packet) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(kPlain), kVnetHeaderSize},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    ssize_t n;
    do {
      n = ::writev(fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
  };
  std::size_t taken = 0;
  plan(packets, scratch.plan);
  std::size_t at = 0;
  for (const std::size_t length : scratch.plan.runs) {
    const std::span<const std::size_t> indexes(scratch.plan.order.data() + at, length);
    at += length;
    if (length == 1) {
      taken += write_one(packets[indexes[0]]) ? 1 : 0;
      continue;
    }
    scratch.run.clear();
    for (const std::size_t i : indexes) scratch.run.push_back(packets[i]);
    build(scratch.run, scratch.bytes);
    ssize_t n;
    do {
      n = ::write(fd, scratch.bytes.data(), scratch.bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      taken += length;
    } else if (errno == EINVAL) {
      for (const auto packet : scratch.run) taken += write_one(packet) ? 1 : 0;
    }
  }
  return taken;
}

}  // namespace veskar::net::tun_coalescer
