/*
 * Checks the ledger's arithmetic with fixed dates and an explicit calendar, so the results do not
 * depend on the machine's time zone. It moves from single readings to spans crossing midnight, a
 * day with no midnight and a gap longer than the retention window, then to pruning, queries,
 * saturation and the JSON form. Several tests set the mark or call distribute directly to reach a
 * case without recording a long series first.
 */
#include "shared/usage_ledger.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using Day = UsageLedger::Day;
const Calendar kUtc = Calendar::utc();
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Counts seconds from the UTC start of the day; the date must exist, since the result is
// dereferenced unchecked.
Date utc(int y, int m, int d, double seconds = 0) {
  return *kUtc.startOfDay(CivilDay{y, m, d}) + seconds;
}

// SessionUsage lists sent before received, so the arguments are swapped here to let tests write
// received first.
SessionUsage usage(std::uint64_t rx, std::uint64_t tx) {
  return {tx, rx, 0, 0};
}

TEST(UsageLedger, RecordingReadingsOfOneSession) {
  UsageLedger ledger;
  Date start = utc(2024, 5, 10, 8 * 3600);
  ledger.record(usage(1000, 500), "s1", start, start + 7200, kUtc);
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-05-10", 1000, 500}}));
  EXPECT_EQ(ledger.mark, (UsageLedger::Mark{"s1", 1000, 500, start + 7200}));

  ledger.record(usage(1500, 700), "s1", start, start + 7300, kUtc);
  // Only the differences from the mark, 500 and 200, are added.
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-05-10", 1500, 700}}));

  // Counters that went back count in full.
  ledger.record(usage(100, 900), "s1", start, start + 7400, kUtc);
  // Received fell from 1500 to 100 while sent rose, yet both count in full: 1500 + 100 and 700 +
  // 900.
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-05-10", 1600, 1600}}));

  // A reading not after the mark lands on the reading's own day.
  ledger.record(usage(200, 900), "s1", start, start + 7000, kUtc);
  // The reading is 400 seconds before the mark, so its increment of 100 has no span to spread
  // over.
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-05-10", 1700, 1600}}));

  // Another session starts from its own start.
  ledger.record(usage(10, 0), "s2", utc(2024, 5, 11, 60), utc(2024, 5, 11, 120), kUtc);
  EXPECT_EQ(ledger.days.back(), (Day{"2024-05-11", 10, 0}));
}

TEST(UsageLedger, ReadingAcrossMidnightIsSplitByTime) {
  UsageLedger ledger;
  Date midnight = utc(2024, 5, 11);
  // The mark, not the session start passed below, opens the span: 600 seconds before midnight and
  // 1200 after, so 300 bytes split into 100 and 200.
  ledger.mark = UsageLedger::Mark{"s", 0, 0, midnight - 600};
  ledger.record(usage(300, 0), "s", midnight - 3600, midnight + 1200, kUtc);
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-05-10", 100, 0}, {"2024-05-11", 200, 0}}));

  UsageLedger tiny;
  // Half a byte rounds down to nothing for the first day, and the last day gets the remainder.
  tiny.distribute(1, 0, midnight - 100, midnight + 100, kUtc);
  EXPECT_EQ(tiny.days, (std::vector<Day>{{"2024-05-11", 1, 0}}));  // no empty first day
}

TEST(UsageLedger, DayWithoutLocalMidnight) {
  // Sao Paulo skipped 00:00-01:00 on 2018-11-04; that day starts at 01:00 (03:00 UTC).
  Calendar sp("America/Sao_Paulo");
  UsageLedger ledger;
  Date from = utc(2018, 11, 4, 2 * 3600);  // 23:00 on the 3rd, local
  Date to = utc(2018, 11, 4, 4 * 3600);    // 02:00 on the 4th, local
  ledger.distribute(1000, 10, from, to, sp);
  // The day boundary falls at 03:00 UTC, one hour from either end, so each day gets half.
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2018-11-03", 500, 5}, {"2018-11-04", 500, 5}}));
  EXPECT_EQ(UsageLedger::date("2018-11-04", sp), utc(2018, 11, 4, 3 * 3600));
  auto series = ledger.series(utc(2018, 11, 5, 12 * 3600), 3, sp);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].second, (Day{"2018-11-03", 500, 5}));
  // The series has to date this day by its real start at 01:00 local time, and still find its row.
  EXPECT_EQ(series[1].first, utc(2018, 11, 4, 3 * 3600));
  EXPECT_EQ(series[1].second, (Day{"2018-11-04", 500, 5}));
  EXPECT_EQ(series[2].second, (Day{"2018-11-05", 0, 0}));
  ledger.prune(utc(2018, 11, 4, 12 * 3600), sp);
  EXPECT_EQ(ledger.days.size(), 2u);
}

TEST(UsageLedger, LongGapIsCutToTheRetentionWindow) {
  UsageLedger ledger;
  Date at = utc(2024, 6, 1, 12 * 3600);
  // The span is cut to start at noon on 2024-03-03. At 100 bytes a day, the half days at both ends
  // get 50 each and the 89 full days between them 100 each.
  ledger.mark = UsageLedger::Mark{"s", 0, 0, at - 100 * 86400.0};
  ledger.record(usage(9000, 0), "s", at - 100 * 86400.0, at, kUtc);
  // 90 days of 100 each; the first (90 days back) is pruned again.
  EXPECT_EQ(ledger.days.size(), 90u);
  EXPECT_EQ(ledger.days.front().day, "2024-03-04");
  EXPECT_EQ(ledger.days.back().day, "2024-06-01");
  std::uint64_t sum = 0;
  for (const auto& d : ledger.days) sum += d.rxBytes;
  // The missing 50 bytes belong to the half day of 2024-03-03, which falls just before the cutoff.
  EXPECT_EQ(sum, 9000u - 50u);
}

TEST(UsageLedger, PruneKeepsNinetyDays) {
  UsageLedger ledger(
      {{"2024-01-02", 1, 0}, {"2023-12-31", 1, 0}, {"2024-01-01", 1, 0}, {"2024-04-01", 1, 0}},
      std::nullopt);
  EXPECT_EQ(ledger.days.front().day, "2023-12-31");  // the initializer sorts
  ledger.prune(utc(2024, 3, 31, 100), kUtc);
  // The cutoff is 89 days before 2024-03-31, which is 2024-01-02 in a leap year. The row for the
  // following day is later than now and is kept.
  EXPECT_EQ(ledger.days, (std::vector<Day>{{"2024-01-02", 1, 0}, {"2024-04-01", 1, 0}}));
}

TEST(UsageLedger, QueriesAndSaturatingSums) {
  // The key "bogus" holds no numbers, so it has no date and its bytes must not show up in any
  // total.
  UsageLedger ledger(
      {{"2024-03-01", 1, 2}, {"2024-03-31", 10, 20}, {"2024-04-01", 100, 200}, {"bogus", 5, 5}},
      std::nullopt);
  auto march = ledger.total(utc(2024, 3, 1), utc(2024, 4, 1), kUtc);
  // 1 + 10 and 2 + 20: the first of April begins exactly at the end of the range and is left out.
  EXPECT_EQ(march, (Day{"", 11, 22}));
  auto series = ledger.series(utc(2024, 4, 1, 5), 3, kUtc);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].second, (Day{"2024-03-30", 0, 0}));
  EXPECT_EQ(series[1].second, (Day{"2024-03-31", 10, 20}));
  EXPECT_EQ(series[2].first, utc(2024, 4, 1));
  EXPECT_TRUE(ledger.series(utc(2024, 4, 1), 0, kUtc).empty());
  EXPECT_EQ(ledger.day(utc(2024, 3, 1, 10), kUtc), (Day{"2024-03-01", 1, 2}));

  UsageLedger full({{"2024-03-01", kMax - 1, kMax}, {"2024-03-02", 5, 5}}, std::nullopt);
  EXPECT_EQ(full.days[0].totalBytes(), kMax);
  // 5 more on top of kMax - 1, or of kMax, would wrap to a tiny number; both sums stop at kMax
  // instead.
  EXPECT_EQ(full.total(utc(2024, 3, 1), utc(2024, 3, 3), kUtc), (Day{"", kMax, kMax}));
  full.add("2024-03-01", 10, 10);
  EXPECT_EQ(full.days[0], (Day{"2024-03-01", kMax, kMax}));
  EXPECT_FALSE(full.isEmpty());
  // The row exists but carries no bytes, so the ledger still counts as empty.
  EXPECT_TRUE(UsageLedger({{"x", 0, 0}}, std::nullopt).isEmpty());
}

TEST(UsageLedger, KeysAndFileForm) {
  // The last second of a leap day must still belong to that day.
  EXPECT_EQ(UsageLedger::key(utc(2024, 2, 29, 86399), kUtc), "2024-02-29");
  EXPECT_EQ(UsageLedger::date("2024-02-29", kUtc), utc(2024, 2, 29));
  EXPECT_EQ(UsageLedger::date("2024--02-29", kUtc), utc(2024, 2, 29));
  EXPECT_FALSE(UsageLedger::date("2024-02", kUtc));
  // Dropping the x leaves four numbers, one too many for a date.
  EXPECT_FALSE(UsageLedger::date("2024-x-02-01-1", kUtc));

  // kMax has no exact double, so equality after decoding shows that counters pass through JSON as
  // integers.
  UsageLedger ledger({{"2024-03-01", kMax, 2}},
                     UsageLedger::Mark{"s", 3, 4, Date::since2001(90.5)});
  std::string text = ledger.encode();
  auto back = UsageLedger::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(back, ledger);
  std::string noMark = R"({"days":[]})";
  auto empty = UsageLedger::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(noMark.data()), noMark.size()));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->mark);
}

}  // namespace
}  // namespace veskar
