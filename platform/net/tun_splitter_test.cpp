// How reads from an offloading TUN device are cut into packets: a run the kernel hands over whole
// becomes the very packets it stands for, an open checksum is completed, and anything malformed
// is refused.
#include "platform/net/tun_splitter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/net/testing/test_segments.h"
#include "platform/net/tun_coalescer.h"
#include "platform/net/vnet_header.h"

namespace veskar::net {
namespace {

using testing::SegmentFields;
using Packets = std::vector<std::vector<std::uint8_t>>;

// Consecutive segments of one flow, as a sender's stack would cut them: each changed by `edit`.
Packets flow(std::size_t count, SegmentFields base,
             const std::function<void(std::size_t, SegmentFields&)>& edit = {}) {
  Packets out;
  std::uint32_t seq = base.seq;
  for (std::size_t i = 0; i < count; ++i) {
    // Each segment starts again from `base`, so what `edit` changes in one does not carry into the
    // next.
    SegmentFields fields = base;
    fields.id = static_cast<std::uint16_t>(base.id + i);
    fields.fill = static_cast<std::uint8_t>(i * 7);
    // The edit runs before `seq` is set: it may change the payload length, which moves the next
    // segment's sequence number, but a sequence number it set would be overwritten.
    if (edit) edit(i, fields);
    fields.seq = seq;
    seq += static_cast<std::uint32_t>(fields.payload);
    out.push_back(testing::segment(fields));
  }
  return out;
}

// The read the kernel hands over for such a run: one offload packet with its checksum open.
std::vector<std::uint8_t> offload_read(const Packets& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<std::uint8_t> out;
  // The coalescer builds the read, so the cases below check that `split` undoes what it merges.
  tun_coalescer::build(spans, out);
  return out;
}

Packets split(std::span<const std::uint8_t> read) {
  PacketBurst burst;
  const std::size_t n = tun_splitter::split(read, burst);
  // The returned count has to match what was appended; a refused read gives an empty list here.
  EXPECT_EQ(n, burst.size());
  Packets out;
  for (std::size_t i = 0; i < burst.size(); ++i) out.emplace_back(burst[i].begin(), burst[i].end());
  return out;
}

VnetHeader header_of(const std::vector<std::uint8_t>& read) {
  // Copied out rather than cast, since the bytes of a vector carry no alignment promise for the
  // struct.
  VnetHeader h;
  std::memcpy(&h, read.data(), kVnetHeaderSize);
  return h;
}

void set_header(std::vector<std::uint8_t>& read, const VnetHeader& h) {
  std::memcpy(read.data(), &h, kVnetHeaderSize);
}

TEST(TunSplitter, RunsBecomeThePacketsTheyStandFor) {
  SegmentFields v4;
  v4.id = 4000;
  SegmentFields v6 = v4;
  v6.v6 = true;
  v6.src = {0xfd, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  v6.dst = {0xfd, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  SegmentFields timestamps = v4;
  // Two no-ops and a ten-byte timestamp option make the TCP header 32 bytes, so the payload is
  // found only by reading the header's length field.
  timestamps.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  SegmentFields udp4 = v4;
  udp4.udp = true;
  SegmentFields udp6 = v6;
  udp6.udp = true;
  SegmentFields wrapping = v4;
  wrapping.seq = 0xfffffc00;  // the sequence number wraps within the run
  wrapping.id = 0xffff;       // and so does the IPv4 id
  // Index 2 is the last of a three-packet run. Only the last packet may be short, because `split`
  // cuts every earlier one at exactly `gso_size`, and it clears PSH on all but the last.
  auto short_last_with_push = [](std::size_t i, SegmentFields& s) {
    if (i == 2) s.payload = 333, s.flags |= testing::kPsh;
  };
  auto short_last = [](std::size_t i, SegmentFields& s) {
    if (i == 2) s.payload = 333;
  };
  struct Case {
    std::string name;
    Packets packets;
  };
  // The largest case has 53 payloads of 1220 bytes and 40 bytes of headers, 64700 in all; a 54th
  // would exceed the 65535 an IPv4 length can state.
  const Case cases[] = {
      {"TCP over IPv4", flow(4, v4)},
      {"TCP over IPv6", flow(4, v6)},
      {"TCP with options", flow(3, timestamps)},
      {"TCP, short last segment with PSH", flow(3, v4, short_last_with_push)},
      {"TCP over IPv6, short last segment with PSH", flow(3, v6, short_last_with_push)},
      {"TCP, sequence number and id wrap", flow(5, wrapping)},
      {"UDP over IPv4, short last datagram", flow(3, udp4, short_last)},
      {"UDP over IPv6, short last datagram", flow(3, udp6, short_last)},
      {"as much as one read holds",
       flow(53, v4, [](std::size_t, SegmentFields& s) { s.payload = 1220; })},
  };
  for (const auto& c : cases) {
    const auto read = offload_read(c.packets);
    // Without an offload type, `split` would pass the read through as one packet and the case
    // would test no cutting.
    ASSERT_NE(header_of(read).gso_type, vnet::kGsoNone) << c.name;
    // Whole packets are compared, so lengths, ids, sequence numbers and checksums must all match
    // to the byte.
    EXPECT_EQ(split(read), c.packets) << c.name;
    EXPECT_GE(tun_splitter::bytes_needed(read), read.size() - kVnetHeaderSize) << c.name;
  }
}

// FIN and PSH belong to the run's last segment, CWR to its first.
TEST(TunSplitter, FlagsGoWhereTheSenderPutThem) {
  SegmentFields fields;
  auto read = offload_read(flow(3, fields));
  constexpr std::size_t kFlags = kVnetHeaderSize + 20 + 13;
  // The checksum needs no repair after this edit: `split` zeroes the field in each segment and
  // sums it afresh.
  read[kFlags] |= testing::kFin | testing::kPsh | 0x80;
  const Packets out = split(read);
  ASSERT_EQ(out.size(), 3u);
  // Offset 33 is the 20-byte IPv4 header plus 13; the split packets no longer carry the virtio-net
  // header that `kFlags` counts.
  EXPECT_EQ(out[0][33], testing::kAck | 0x80);
  EXPECT_EQ(out[1][33], testing::kAck);
  EXPECT_EQ(out[2][33], testing::kAck | testing::kFin | testing::kPsh);
  for (const auto& p : out) EXPECT_EQ(testing::l4_check(p), 0xffff);
}

TEST(TunSplitter, SinglePacketsKeepOrCompleteTheirChecksum) {
  for (bool udp : {false, true}) {
    SegmentFields fields;
    fields.udp = udp;
    const auto packet = testing::segment(fields);
    // A zeroed header asks for neither segmentation nor a checksum, so the packet must come out
    // unchanged.
    std::vector<std::uint8_t> read(kVnetHeaderSize);
    read.insert(read.end(), packet.begin(), packet.end());
    EXPECT_EQ(split(read), Packets{packet}) << "plain";

    // Open: the field holds only the pseudo-header's sum.
    const std::size_t at = kVnetHeaderSize + 20 + (udp ? 6 : 16);
    VnetHeader h;
    h.flags = vnet::kNeedsChecksum;
    // Counted from the start of the packet, not of the read, which is why `at` adds
    // `kVnetHeaderSize` and this does not.
    h.csum_start = 20;
    h.csum_offset = udp ? 6 : 16;
    set_header(read, h);
    read[at] = read[at + 1] = 0;
    // The eight bytes from offset 12 are both IPv4 addresses; the protocol and the transport
    // length (packet size less 20) complete the pseudo-header. The sum is stored without inverting
    // it, since `split` adds the field in with the segment and inverts the total.
    const std::uint16_t pseudo =
        testing::folded(testing::sum16(&packet[12], 8) + (udp ? 17 : 6) + packet.size() - 20);
    testing::store16(&read[at], pseudo);
    EXPECT_EQ(split(read), Packets{packet}) << (udp ? "UDP" : "TCP") << " checksum completed";
  }
}

TEST(TunSplitter, RefusesMalformedReads) {
  const auto good = offload_read(flow(3, SegmentFields{}));
  // Every case edits its own copy of `good`. The header is written back last, so header changes
  // have to go through `h`; changes to `r` only last beyond `kVnetHeaderSize`.
  auto with = [&](const std::function<void(std::vector<std::uint8_t>&, VnetHeader&)>& edit) {
    auto read = good;
    VnetHeader h = header_of(read);
    edit(read, h);
    set_header(read, h);
    return read;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> read;
  };
  // Each edit breaks one rule of the layout check. For instance, 0x40 states a TCP header of 4
  // words, 16 bytes where 20 is the least, and a `gso_size` of 1 makes every payload byte a
  // segment, passing `kMaxSegments`. The IPv4 header checksum is left stale by some edits, which
  // does not matter because the splitter does not verify it.
  const Case cases[] = {
      {"only a header", std::vector<std::uint8_t>(kVnetHeaderSize)},
      {"shorter than a header", std::vector<std::uint8_t>(4)},
      {"unknown offload", with([](auto&, VnetHeader& h) { h.gso_type = 3; })},
      {"IPv6 offload of an IPv4 packet", with([](auto&, VnetHeader& h) { h.gso_type = 4; })},
      {"no segment size", with([](auto&, VnetHeader& h) { h.gso_size = 0; })},
      {"offload without an open checksum", with([](auto&, VnetHeader& h) { h.flags = 0; })},
      {"checksum beyond the packet",
       with([](auto& r, VnetHeader& h) { h.csum_start = static_cast<std::uint16_t>(r.size()); })},
      {"IP length disagrees", with([](auto& r, VnetHeader&) { r[kVnetHeaderSize + 3] ^= 1; })},
      {"not TCP", with([](auto& r, VnetHeader&) { r[kVnetHeaderSize + 9] = 17; })},
      {"TCP header length too short",
       with([](auto& r, VnetHeader&) { r[kVnetHeaderSize + 20 + 12] = 0x40; })},
      {"too many segments", with([](auto&, VnetHeader& h) { h.gso_size = 1; })},
  };
  for (const auto& c : cases) {
    PacketBurst burst;
    EXPECT_EQ(tun_splitter::split(c.read, burst), 0u) << c.name;
    // A refusal must leave no partly written packets behind.
    EXPECT_TRUE(burst.empty()) << c.name;
  }

  // A burst without room for all of a run takes none of it.
  PacketBurst small(good.size());
  // Three packets need two more copies of the headers than the read holds, at least 80 bytes, so a
  // burst sized to the read is too small.
  EXPECT_EQ(tun_splitter::split(good, small), 0u);
  EXPECT_TRUE(small.empty());
}

}  // namespace
}  // namespace veskar::net
