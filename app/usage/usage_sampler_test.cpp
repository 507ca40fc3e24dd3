// Rates from successive readings: the first reading is a baseline, counters going down or a
// clock standing still restart the chart, and the window keeps one minute.
#include "app/usage/usage_sampler.h"

#include <gtest/gtest.h>

#include "app/usage/byte_count_format.h"

namespace veskar {
namespace {

const Date t0 = Date::since2001(1000);

SessionUsage reading(std::uint64_t rx, std::uint64_t tx, std::uint64_t packets = 0) {
  return {.txBytes = tx, .rxBytes = rx, .txPackets = packets, .rxPackets = packets};
}

TEST(UsageSampler, TwoThousandBytesOverTwoSecondsIsOneThousandPerSecond) {
  UsageSampler sampler;
  sampler.record(reading(500, 40), t0);
  EXPECT_TRUE(sampler.samples().empty());
  EXPECT_EQ(sampler.usage(), reading(500, 40));
  EXPECT_EQ(sampler.timeDomain(t0), std::make_pair(t0 - 60, t0));

  // Fewer packets, more bytes: packets are not compared.
  sampler.record(reading(2500, 40, 0), t0 + 2);
  ASSERT_EQ(sampler.samples().size(), 1u);
  EXPECT_EQ(sampler.currentRx(), 1000);
  EXPECT_EQ(sampler.currentTx(), 0);
  EXPECT_EQ(sampler.yMax(), 1000);
  EXPECT_EQ(byte_count_format::rate(sampler.currentRx()), "1 KB/s");
  EXPECT_EQ(sampler.timeDomain(t0 + 99), std::make_pair(t0 - 58, t0 + 2));
}

TEST(UsageSampler, ReadingsThatCannotGiveARateRestartTheChart) {
  const struct {
    const char* what;
    SessionUsage next;
    double after;
  } cases[] = {
      {"rx went down", reading(10, 100), 1},
      {"tx went down", reading(200, 50), 1},
      {"same time", reading(300, 200), 0},
  };
  for (const auto& c : cases) {
    UsageSampler sampler;
    sampler.record(reading(100, 100), t0);
    sampler.record(reading(200, 100), t0 + 1);
    ASSERT_EQ(sampler.samples().size(), 1u);
    sampler.record(c.next, t0 + 1 + c.after);
    EXPECT_TRUE(sampler.samples().empty()) << c.what;
    EXPECT_EQ(sampler.usage(), c.next) << c.what;
    sampler.record(reading(c.next.rxBytes + 8, c.next.txBytes), t0 + 10);
    ASSERT_EQ(sampler.samples().size(), 1u) << c.what;
  }
}

TEST(UsageSampler, WindowKeepsSamplesUpToExactlyAMinuteOld) {
  UsageSampler sampler;
  sampler.record(reading(0, 0), t0 - 1);
  sampler.record(reading(1, 0), t0);      // dropped at t0 + 61
  sampler.record(reading(2, 0), t0 + 1);  // exactly 60 s old then: kept
  sampler.record(reading(3, 0), t0 + 61);
  ASSERT_EQ(sampler.samples().size(), 2u);
  EXPECT_EQ(sampler.samples().front().date, t0 + 1);
  EXPECT_EQ(sampler.yMax(), 1);  // slow rates still give a 0..1 range
}

TEST(UsageSampler, RestartKeepsTheTotalsAndStartsANewBaseline) {
  UsageSampler sampler;
  sampler.record(reading(0, 0), t0);
  sampler.record(reading(4000, 2000), t0 + 1);
  sampler.restart();
  EXPECT_TRUE(sampler.samples().empty());
  EXPECT_EQ(sampler.usage(), reading(4000, 2000));
  EXPECT_EQ(sampler.currentRx(), 0);
  sampler.record(reading(5000, 2000), t0 + 30);
  EXPECT_TRUE(sampler.samples().empty());
}

}  // namespace
}  // namespace veskar
