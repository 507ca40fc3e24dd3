// Which TCP segments TUN writes merge, and what a merged write holds.
#include "platform/net/tun_coalescer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/net/testing/test_segments.h"

namespace veskar::net {
namespace {

using testing::SegmentFields;
using Packets = std::vector<std::vector<std::uint8_t>>;

// Consecutive segments of one flow, each changed by `edit` (given its index) before it is built.
Packets flow(std::size_t count, const std::function<void(std::size_t, SegmentFields&)>& edit = {},
             SegmentFields base = {}) {
  Packets out;
  std::uint32_t seq = base.seq;
  for (std::size_t i = 0; i < count; ++i) {
    SegmentFields fields = base;
    fields.seq = seq;
    fields.fill = static_cast<std::uint8_t>(i * 7);
    if (edit) edit(i, fields);
    seq = fields.seq + static_cast<std::uint32_t>(fields.payload);
    out.push_back(testing::segment(fields));
  }
  return out;
}

std::vector<std::span<const std::uint8_t>> spans(const Packets& packets) {
  return {packets.begin(), packets.end()};
}

// Every run's length, in the order write_batch writes them.
std::vector<std::size_t> runs(const Packets& packets) {
  tun_coalescer::Plan plan;
  tun_coalescer::plan(spans(packets), plan);
  return plan.runs;
}

TEST(TunCoalescer, CutsBatchesIntoRuns) {
  SegmentFields v6;
  v6.v6 = true;
  v6.src = {0xfd, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  v6.dst = {0xfd, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  SegmentFields udp;
  udp.udp = true;
  SegmentFields big;
  big.payload = 1200;
  SegmentFields timestamps;
  timestamps.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  struct Case {
    std::string name;
    Packets packets;
    std::vector<std::size_t> runs;
  };
  const Case cases[] = {
      {"one flow", flow(4), {4}},
      {"IPv6", flow(3, {}, v6), {3}},
      {"same options", flow(3, {}, timestamps), {3}},
      {"options differ",
       flow(3,
            [](std::size_t i, SegmentFields& s) {
              s.options = {1, 1, 8, 10, 0, 0, 0, std::uint8_t(i), 0, 0, 0, 2};
            }),
       {1, 1, 1}},
      {"short last",
       flow(3, [](std::size_t i, SegmentFields& s) { s.payload = i == 2 ? 10 : 1000; }),
       {3}},
      {"short middle ends the run",
       flow(3, [](std::size_t i, SegmentFields& s) { s.payload = i == 1 ? 10 : 1000; }),
       {2, 1}},
      {"longer than the first",
       flow(2, [](std::size_t i, SegmentFields& s) { s.payload = i == 1 ? 1001 : 1000; }),
       {1, 1}},
      {"gap", flow(3, [](std::size_t i, SegmentFields& s) { s.seq += i == 2 ? 1 : 0; }), {2, 1}},
      {"push ends the run",
       flow(3, [](std::size_t i, SegmentFields& s) { s.flags |= i == 1 ? testing::kPsh : 0; }),
       {2, 1}},
      {"push first",
       flow(2, [](std::size_t i, SegmentFields& s) { s.flags |= i == 0 ? testing::kPsh : 0; }),
       {1, 1}},
      {"FIN",
       flow(2, [](std::size_t i, SegmentFields& s) { s.flags |= i == 1 ? testing::kFin : 0; }),
       {1, 1}},
      {"other port",
       flow(2, [](std::size_t i, SegmentFields& s) { s.sport += static_cast<std::uint16_t>(i); }),
       {1, 1}},
      {"other acknowledgement",
       flow(2, [](std::size_t i, SegmentFields& s) { s.ack += static_cast<std::uint32_t>(i); }),
       {1, 1}},
      {"other window",
       flow(2, [](std::size_t i, SegmentFields& s) { s.window += static_cast<std::uint16_t>(i); }),
       {1, 1}},
      {"UDP", flow(3, {}, udp), {3}},
      {"UDP short last",
       flow(
           3, [](std::size_t i, SegmentFields& s) { s.payload = i == 2 ? 10 : 1000; }, udp),
       {3}},
      {"UDP longer than the first",
       flow(
           2, [](std::size_t i, SegmentFields& s) { s.payload = i == 1 ? 1001 : 1000; }, udp),
       {1, 1}},
      {"UDP other port",
       flow(
           2, [](std::size_t i, SegmentFields& s) { s.dport += static_cast<std::uint16_t>(i); },
           udp),
       {1, 1}},
      {"UDP then TCP",
       [&] {
         Packets p = flow(2, {}, udp);
         p.push_back(flow(1)[0]);
         return p;
       }(),
       {2, 1}},
      {"bare acknowledgements",
       flow(2, [](std::size_t, SegmentFields& s) { s.payload = 0; }),
       {1, 1}},
      {"as much as the length field holds", flow(60, {}, big), {54, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.packets), c.runs) << c.name;

  Packets damaged = flow(3);
  damaged[1].back() ^= 1;  // the payload no longer matches the checksum
  EXPECT_EQ(runs(damaged), (std::vector<std::size_t>{1, 1, 1}));
  Packets fragment = flow(2);
  fragment[1][6] |= 0x20;  // more fragments (the IP checksum is left stale: refused either way)
  EXPECT_EQ(runs(fragment), (std::vector<std::size_t>{1, 1}));
  Packets not_tcp = flow(2);
  not_tcp[0][9] = 17;
  EXPECT_EQ(runs(not_tcp), (std::vector<std::size_t>{1, 1}));
  Packets unchecked = flow(2, {}, udp);
  for (auto& p : unchecked) p[26] = p[27] = 0;  // IPv4 lets a datagram go without a checksum
  EXPECT_EQ(runs(unchecked), (std::vector<std::size_t>{1, 1}));
}

// What the kernel does with a merged write: fills in the checksum from csum_start, then cuts the
// packet into gso_size pieces. The test does the first and checks the headers for the second.
TEST(TunCoalescer, MergedWriteIsOneOffloadPacket) {
  for (bool udp : {false, true}) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") + (v6 ? " over IPv6" : " over IPv4"));
      SegmentFields base;
      base.v6 = v6;
      base.udp = udp;
      Packets packets = flow(
          3,
          [](std::size_t i, SegmentFields& s) {
            if (i == 2) s.payload = 300, s.flags |= testing::kPsh;
          },
          base);
      auto all = spans(packets);
      ASSERT_EQ(runs(packets), std::vector<std::size_t>{3});
      std::vector<std::uint8_t> out;
      tun_coalescer::build(all, out);

      const std::size_t ip = v6 ? 40 : 20;
      const std::size_t headers = ip + (udp ? 8 : 20);
      const std::size_t checksum_at = udp ? 6 : 16;
      ASSERT_EQ(out.size(), kVnetHeaderSize + headers + 2300);
      std::uint16_t vnet[4];
      std::memcpy(vnet, out.data() + 2, sizeof vnet);
      EXPECT_EQ(out[0], 1);                     // the kernel computes the checksum
      EXPECT_EQ(out[1], udp ? 5 : v6 ? 4 : 1);  // UDP / TCP segmentation offload
      EXPECT_EQ(vnet[0], headers);              // header length
      EXPECT_EQ(vnet[1], 1000);                 // segment size
      EXPECT_EQ(vnet[2], ip);                   // checksum start
      EXPECT_EQ(vnet[3], checksum_at);          // checksum offset

      std::vector<std::uint8_t> merged(out.begin() + kVnetHeaderSize, out.end());
      if (v6) {
        EXPECT_EQ(merged[4] << 8 | merged[5], 2300 + headers - 40);
      } else {
        EXPECT_EQ(merged[2] << 8 | merged[3], 2300 + headers);
        EXPECT_EQ(testing::folded(testing::sum16(merged.data(), 20)), 0xffff) << "IP checksum";
      }
      if (udp) {
        EXPECT_EQ(merged[ip + 4] << 8 | merged[ip + 5], 2308) << "UDP length";
      } else {
        EXPECT_EQ(merged[ip + 13], testing::kAck | testing::kPsh);
      }
      for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(std::equal(packets[i].begin() + headers, packets[i].end(),
                               merged.begin() + headers + i * 1000))
            << "payload of packet " << i;
      }
      // The field holds the pseudo-header's sum; adding the segment's own sum completes it.
      const std::uint16_t partial =
          testing::folded(testing::sum16(&merged[ip], merged.size() - ip));
      testing::store16(&merged[ip + checksum_at], static_cast<std::uint16_t>(~partial));
      EXPECT_EQ(testing::l4_check(merged), 0xffff) << "checksum once completed";
    }
  }
}

// Flows share a batch; each merges apart, and none of a flow's packets is written before an
// earlier one of the same flow, or before a packet whose flow cannot be told.
TEST(TunCoalescer, InterleavedFlowsMergeApartInOrder) {
  SegmentFields other;
  other.sport = 40001;
  const Packets a = flow(3), b = flow(3, {}, other);
  auto plan_of = [](const Packets& packets) {
    tun_coalescer::Plan plan;
    tun_coalescer::plan(spans(packets), plan);
    return std::pair(plan.runs, plan.order);
  };
  using Indexes = std::vector<std::size_t>;
  EXPECT_EQ(plan_of({a[0], b[0], a[1], b[1], a[2], b[2]}),
            std::pair(Indexes{3, 3}, Indexes{0, 2, 4, 1, 3, 5}));

  SegmentFields bare;
  bare.payload = 0;
  bare.seq = a[1][24] << 24 | a[1][25] << 16 | a[1][26] << 8 | a[1][27];
  EXPECT_EQ(plan_of({a[0], testing::segment(bare), a[1], a[2]}),
            std::pair(Indexes{1, 1, 2}, Indexes{0, 1, 2, 3}))
      << "a bare acknowledgement of the flow";
  Packets unknown = {a[0], a[1], a[2]};
  unknown[1][9] = 1;  // ICMP: no ports to tell its flow by
  EXPECT_EQ(plan_of({a[0], unknown[1], a[1]}), std::pair(Indexes{1, 1, 1}, Indexes{0, 1, 2}));
}

TEST(TunCoalescer, SinglePacketGoesAsItIs) {
  Packets one = flow(1);
  auto all = spans(one);
  std::vector<std::uint8_t> out;
  tun_coalescer::build(all, out);
  ASSERT_EQ(out.size(), kVnetHeaderSize + one[0].size());
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kVnetHeaderSize,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(one[0].begin(), one[0].end(), out.begin() + kVnetHeaderSize));
}

}  // namespace
}  // namespace veskar::net
