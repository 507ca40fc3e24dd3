/*
 * Checks the start delays against worked values, and the per-family packet counters along with
 * them.
 */
#include "extension/start_backoff.h"

#include <gtest/gtest.h>

#include "extension/packet_counts.h"

namespace veskar {
namespace {

TEST(StartBackoff, DoublesFromFiveToNineHundred) {
  // The eighth failure gives 5 * 128 = 640; the ninth would give 1280 and is capped at 900. Counts
  // 13 and 14 go past the limit on doublings, which bounds the shift.
  const double table[] = {5, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900, 900, 900, 900};
  for (int n = 1; n <= 14; ++n) EXPECT_EQ(StartBackoff::wait(n, 0, false), table[n - 1]) << n;
}

TEST(StartBackoff, CountsFromTheLastFailure) {
  struct Case {
    const char* name;
    std::int64_t failures;
    double since;
    bool refused;
    double wait;
  } cases[] = {
      {"three failures, 4 s ago", 3, 4, false, 16},
      {"no failures", 0, 1, false, 0},
      {"clock before the last failure", 5, -10, false, 0},
      {"refused, 10 s ago", 1, 10, true, 890},
      {"refused, 901 s ago", 1, 901, true, 0},
      {"long past", 2, 3600, false, 0},
  };
  // Three failures mean 20 s, less the 4 already passed: 16. A refusal starts from 900 whatever
  // the count, so 10 s later 890 remain.
  for (const auto& c : cases) {
    EXPECT_EQ(StartBackoff::wait(c.failures, c.since, c.refused), c.wait) << c.name;
  }
  EXPECT_EQ(StartBackoff::refusalDelay(16), 15);
  EXPECT_EQ(StartBackoff::refusalDelay(3), 3);
}

TEST(PacketCounts, SplitsByFamilyAndDirection) {
  PacketCounts counts;
  PacketBurst out;
  for (const Bytes& p : std::vector<Bytes>{{0x60}, {0x60, 1}, {0x45}, {0x45}, {0x45}, {}}) {
    out.append(p);
  }
  counts.countOutgoing(out);
  const Bytes v4{0x45, 0}, v6{0x60, 0}, empty;
  const std::span<const std::uint8_t> in[] = {v4, v4, v6, empty};
  counts.countIncoming(in);
  // Empty packets count as IPv4: three outgoing plus one empty make 4, two incoming plus one empty
  // make 3.
  EXPECT_EQ(counts.totals(), (PacketCounts::Totals{4, 2, 3, 1}));
}

}  // namespace
}  // namespace veskar
