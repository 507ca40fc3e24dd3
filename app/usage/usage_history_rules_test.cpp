// The day-by-day figures in fixed time zones, including a day that starts at 01:00 because the
// zone skips its midnight, and sums at the top of the counter range.
#include "app/usage/usage_history_rules.h"

#include <limits>

#include <gtest/gtest.h>

namespace veskar {
namespace {

using namespace usage_history;
// Builds small ledgers in memory, sets the time a few hours into a chosen day and checks what the
// history rules make of them: a 30-day window ending today with the oldest day first, its sums,
// the picked position and the axis marks. Window sizes are asserted before any element is read by
// index.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Counts elapsed hours from the day's start, not clock time: 20 hours into a day that starts at
// 01:00 is 21:00.
Date at(const Calendar& calendar, CivilDay day, double hours) {
  return *calendar.startOfDay(day) + hours * 3600;
}

TEST(UsageHistoryRules, ChartWindowTodayAndMonthFollowTheZone) {
  // The received figures are powers of two, so a sum shows which days went into it. 2 + 4 + 8 + 16
  // = 30 leaves out 6 October, one day too old for the window, and November alone gives 8 + 16 =
  // 24.
  const UsageLedger ledger({{"2018-10-06", 1, 0},
                            {"2018-10-07", 2, 0},
                            {"2018-10-31", 4, 0},
                            {"2018-11-01", 8, 0},
                            {"2018-11-04", 16, 32},
                            {"2018-11-05", 0, 64}},
                           std::nullopt);
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Sao_Paulo"}) {
    SCOPED_TRACE(zone);
    const Calendar calendar(zone);
    const Date now = at(calendar, {2018, 11, 5}, 12);
    auto window = points(ledger, now, calendar);
    ASSERT_EQ(window.size(), 30u);
    EXPECT_EQ(UsageLedger::key(window.front().date, calendar), "2018-10-07");
    EXPECT_EQ(window.front().rx, 2u);
    EXPECT_EQ(window.back(), (UsagePoint{*calendar.startOfDay(now), 0, 64}));
    EXPECT_EQ(window[28], (UsagePoint{*calendar.startOfDay(now - 86400), 16, 32}));
    EXPECT_EQ(today(ledger, now, calendar), (UsageLedger::Day{"2018-11-05", 0, 64}));
    EXPECT_EQ(monthTotal(ledger, now, calendar), (UsageLedger::Day{"", 24, 96}));
    EXPECT_EQ(totals(window), (UsageTotals{30, 96}));
  }
}

TEST(UsageHistoryRules, DayWithoutAMidnightKeepsItsPlace) {
  // Clocks went from 00:00 straight to 01:00 on this day.
  const Calendar calendar("America/Sao_Paulo");
  const UsageLedger ledger({{"2018-11-03", 1, 0}, {"2018-11-04", 5, 7}}, std::nullopt);
  const Date now = at(calendar, {2018, 11, 4}, 20);
  auto window = points(ledger, now, calendar);
  ASSERT_EQ(window.size(), 30u);
  EXPECT_EQ(window.back().date, Date::since1970(1541300400));  // 2018-11-04 01:00 -02:00
  EXPECT_EQ(window.back().rx, 5u);
  EXPECT_EQ(UsageLedger::key(window[28].date, calendar), "2018-11-03");
  EXPECT_EQ(window[28].rx, 1u);
  // The missing midnight must not give two days the same date or put them out of order.
  for (std::size_t i = 1; i < window.size(); ++i) {
    EXPECT_LT(window[i - 1].date, window[i].date);
  }

  // The short day began 20 hours before now, so 19.5 hours back is 01:30 on the 4th and 20.5 hours
  // back is 23:30 on the 3rd.
  const struct {
    const char* what;
    std::optional<Date> selected;
    std::optional<std::size_t> index;
  } selections[] = {
      {"none", std::nullopt, std::nullopt},
      {"first hour of the short day", now - 19.5 * 3600, 29},
      {"last hour of the day before", now - 20.5 * 3600, 28},
      {"a day before the window", now - 40 * 86400, std::nullopt},
  };
  for (const auto& s : selections) {
    EXPECT_EQ(selectedIndex(window, s.selected, calendar), s.index) << s.what;
  }
}

TEST(UsageHistoryRules, SumsSaturateAtTheLargestCounter) {
  const Calendar calendar("UTC");
  // The largest value comes first for rx and last for tx; sums that wrapped would give 4 and 2.
  const UsageLedger ledger({{"2024-03-01", kMax, 3}, {"2024-03-02", 5, kMax}}, std::nullopt);
  const Date now = at(calendar, {2024, 3, 2}, 1);
  EXPECT_EQ(totals(points(ledger, now, calendar)), (UsageTotals{kMax, kMax}));
  EXPECT_EQ(monthTotal(ledger, now, calendar), (UsageLedger::Day{"", kMax, kMax}));
  EXPECT_EQ((UsageTotals{kMax, 1}).sum(), kMax);
  EXPECT_EQ((UsageTotals{2, 3}).sum(), 5u);
}

TEST(UsageHistoryRules, TrafficAnywhereInTheLedgerShowsTheHistory) {
  EXPECT_FALSE(hasTraffic(UsageLedger{}));
  // A recorded day of zeros is not traffic, while a single sent byte is, however old.
  EXPECT_FALSE(hasTraffic(UsageLedger({{"2024-03-01", 0, 0}}, std::nullopt)));
  EXPECT_TRUE(hasTraffic(UsageLedger({{"2020-01-01", 0, 1}}, std::nullopt)));
}

TEST(UsageHistoryRules, AxisMarksStopShortOfTheLastThreeDays) {
  // A mark m, a multiple of seven, needs m + 3 < count: 21 stays with 25 days and goes with 24.
  // Counts below 4 have no marks.
  const struct {
    std::size_t count;
    std::vector<std::size_t> marks;
  } cases[] = {
      {30, {0, 7, 14, 21}},
      {25, {0, 7, 14, 21}},
      {24, {0, 7, 14}},
      {11, {0, 7}},
      {4, {0}},
      {3, {}},
      {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(axisPositions(c.count), c.marks) << c.count;
}

}  // namespace
}  // namespace veskar
