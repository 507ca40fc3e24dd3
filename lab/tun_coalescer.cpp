// Receive-offload merging for the lab relays' TUN writes.
#include "lab/tun_coalescer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace veskar::lab::tun_coalescer {
namespace {

// struct virtio_net_hdr and its values (linux/virtio_net.h, which C++ cannot include), in the
// host's byte order as the device expects by default.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t kGsoTcp6 = 4;        // VIRTIO_NET_HDR_GSO_TCPV6

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::size_t kTcpChecksumOffset = 16;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint64_t sum_words(const std::uint8_t* data, std::size_t size, std::uint64_t sum = 0) {
  for (; size >= 2; data += 2, size -= 2) sum += be16(data);
  if (size == 1) sum += std::uint64_t{data[0]} << 8;
  return sum;
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The TCP pseudo-header's sum: addresses, protocol and the segment's length.
std::uint64_t pseudo_sum(const std::uint8_t* ip, bool v6, std::size_t tcp_length) {
  const std::uint64_t sum = v6 ? sum_words(ip + 8, 32) : sum_words(ip + 12, 8);
  return sum + kTcp + (tcp_length >> 16) + (tcp_length & 0xffff);
}

struct Segment {
  bool v6 = false;
  std::size_t ip_header = 0;
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// A packet that may take part in a run, with its parts; nothing for any other.
std::optional<Segment> parse(std::span<const std::uint8_t> p) {
  Segment s;
  if (p.size() < 20) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 0x0f) != 5 || be16(&p[2]) != p.size() || (be16(&p[6]) & 0x3fff) != 0 ||
        p[9] != kTcp || fold(sum_words(p.data(), 20)) != 0xffff) {
      return std::nullopt;
    }
    s.ip_header = 20;
  } else if (version == 6) {
    if (p.size() < 40 || p[6] != kTcp || be16(&p[4]) + 40u != p.size()) return std::nullopt;
    s.v6 = true;
    s.ip_header = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.ip_header + 20) return std::nullopt;
  const std::uint8_t* tcp = p.data() + s.ip_header;
  s.tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  s.flags = tcp[13];
  // No reserved or ECN bits, only ACK and PSH among the flags, and data to carry.
  if ((tcp[12] & 0x0f) != 0 || (s.flags & ~(kAck | kPsh)) != 0 || (s.flags & kAck) == 0 ||
      s.tcp_header < 20 || s.ip_header + s.tcp_header >= p.size()) {
    return std::nullopt;
  }
  s.payload = p.size() - s.ip_header - s.tcp_header;
  s.seq = be32(tcp + 4);
  // The merged checksum is the kernel's to compute: a damaged segment must not be laundered.
  const std::size_t tcp_length = p.size() - s.ip_header;
  if (fold(pseudo_sum(p.data(), s.v6, tcp_length) + sum_words(tcp, tcp_length)) != 0xffff) {
    return std::nullopt;
  }
  return s;
}

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// Whether `b` continues `a`'s flow with the same headers (bar lengths, ids and sequence).
bool same_flow(std::span<const std::uint8_t> a, const Segment& sa, std::span<const std::uint8_t> b,
               const Segment& sb) {
  if (sa.v6 != sb.v6 || sa.tcp_header != sb.tcp_header) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  if (sa.v6) {
    // Version, traffic class and flow label; hop limit; addresses.
    if (!same_bytes(x, y, 0, 4) || x[7] != y[7] || !same_bytes(x, y, 8, 40)) return false;
  } else {
    // Type of service; don't-fragment; time to live; addresses.
    if (x[1] != y[1] || (x[6] & 0x40) != (y[6] & 0x40) || x[8] != y[8] ||
        !same_bytes(x, y, 12, 20)) {
      return false;
    }
  }
  const std::uint8_t* tx = x + sa.ip_header;
  const std::uint8_t* ty = y + sb.ip_header;
  // Ports; acknowledgement; header length; window; options.
  return same_bytes(tx, ty, 0, 4) && same_bytes(tx, ty, 8, 13) && same_bytes(tx, ty, 14, 16) &&
         same_bytes(tx, ty, 20, sa.tcp_header);
}

}  // namespace

std::size_t run_length(std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.size() < 2) return packets.size();
  const auto first = parse(packets[0]);
  if (!first || (first->flags & kPsh) != 0) return 1;
  const std::size_t segment = first->payload;
  std::size_t total = packets[0].size();
  Segment prev = *first;
  std::size_t n = 1;
  for (; n < packets.size(); ++n) {
    const auto next = parse(packets[n]);
    if (!next || !same_flow(packets[n - 1], prev, packets[n], *next) ||
        next->seq != prev.seq + static_cast<std::uint32_t>(prev.payload) ||
        next->payload > segment || total + next->payload > kMaxMerged) {
      break;
    }
    total += next->payload;
    prev = *next;
    // A shorter segment or a push ends the run, as it ends a sender's burst.
    if (next->payload < segment || (next->flags & kPsh) != 0) {
      ++n;
      break;
    }
  }
  return n;
}

void build(std::span<const std::span<const std::uint8_t>> run, std::vector<std::uint8_t>& out) {
  VnetHeader header{};
  if (run.size() == 1) {
    out.resize(kVnetHeaderSize + run[0].size());
    std::memcpy(out.data(), &header, kVnetHeaderSize);
    std::memcpy(out.data() + kVnetHeaderSize, run[0].data(), run[0].size());
    return;
  }
  const Segment first = *parse(run[0]);
  const std::size_t headers = first.ip_header + first.tcp_header;
  std::size_t total = headers;
  for (const auto& packet : run) total += packet.size() - headers;
  out.resize(kVnetHeaderSize + total);

  header.flags = kNeedsChecksum;
  header.gso_type = first.v6 ? kGsoTcp6 : kGsoTcp4;
  header.hdr_len = static_cast<std::uint16_t>(headers);
  header.gso_size = static_cast<std::uint16_t>(first.payload);
  header.csum_start = static_cast<std::uint16_t>(first.ip_header);
  header.csum_offset = kTcpChecksumOffset;
  std::memcpy(out.data(), &header, kVnetHeaderSize);

  std::uint8_t* ip = out.data() + kVnetHeaderSize;
  std::memcpy(ip, run[0].data(), headers);
  std::uint8_t* at = ip + headers;
  for (const auto& packet : run) {
    std::memcpy(at, packet.data() + headers, packet.size() - headers);
    at += packet.size() - headers;
  }
  std::uint8_t* tcp = ip + first.ip_header;
  tcp[13] |= run.back()[first.ip_header + 13] & kPsh;
  if (first.v6) {
    put16(ip + 4, static_cast<std::uint16_t>(total - 40));
  } else {
    put16(ip + 2, static_cast<std::uint16_t>(total));
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~fold(sum_words(ip, 20))));
  }
  // A partial checksum holds the pseudo-header's sum; the kernel adds the segment's own.
  put16(tcp + kTcpChecksumOffset, fold(pseudo_sum(ip, first.v6, total - first.ip_header)));
}

void write_batch(int fd, std::span<const std::span<const std::uint8_t>> packets,
                 std::vector<std::uint8_t>& scratch) {
  static constexpr std::uint8_t kPlain[kVnetHeaderSize] = {};
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t n = run_length(packets.subspan(i));
    if (n == 1) {
      iovec parts[2] = {{const_cast<std::uint8_t*>(kPlain), kVnetHeaderSize},
                        {const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()}};
      (void)::writev(fd, parts, 2);
    } else {
      build(packets.subspan(i, n), scratch);
      (void)::write(fd, scratch.data(), scratch.size());
    }
    i += n;
  }
}

}  // namespace veskar::lab::tun_coalescer
