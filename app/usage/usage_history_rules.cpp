// Day-by-day usage figures over the ledger, in the user's calendar.
#include "app/usage/usage_history_rules.h"

#include <limits>

namespace veskar {

namespace usage_direction {

const char* title(UsageDirection d) {
  return d == UsageDirection::download ? "Download" : "Upload";
}
// The same keys under which UsageHistoryModel::bars() stores each day's amounts.
const char* seriesKey(UsageDirection d) {
  return d == UsageDirection::download ? "rx" : "tx";
}
const char* symbolName(UsageDirection d) {
  return d == UsageDirection::download ? "arrow.down.circle.fill" : "arrow.up.circle.fill";
}

}  // namespace usage_direction

std::uint64_t UsageTotals::sum() const {
  return usage_history::saturating_add(rx, tx);
}

namespace usage_history {

// Tests the room left before adding, since the sum itself would wrap. If the maximum were 255,
// then 250 and 10 would give 255, because 10 exceeds the remaining 5.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::vector<UsagePoint> points(const UsageLedger& ledger, Date now, const Calendar& calendar,
                               int count) {
  std::vector<UsagePoint> out;
  for (const auto& [date, day] : ledger.series(now, count, calendar)) {
    out.push_back({date, day.rxBytes, day.txBytes});
  }
  return out;
}

UsageLedger::Day today(const UsageLedger& ledger, Date now, const Calendar& calendar) {
  return ledger.day(now, calendar);
}

// Sums between the first of this month and the first of the next: for 2018-11-04 the bounds are
// November 1 and December 1, so October 31 is left out.
UsageLedger::Day monthTotal(const UsageLedger& ledger, Date now, const Calendar& calendar) {
  auto civil = calendar.civilDay(now);
  if (!civil) return today(ledger, now, calendar);
  auto start = calendar.startOfDay(CivilDay{civil->year, civil->month, 1});
  auto end = calendar.startOfDay(CivilDay{civil->year, civil->month + 1, 1});
  if (!start || !end) return today(ledger, now, calendar);
  return ledger.total(*start, *end, calendar);
}

bool hasTraffic(const UsageLedger& ledger) {
  return !ledger.isEmpty();
}

// Each direction saturates on its own, and UsageTotals::sum() saturates again when joining them.
UsageTotals totals(const std::vector<UsagePoint>& points) {
  UsageTotals sum;
  for (const auto& p : points) {
    sum.rx = saturating_add(sum.rx, p.rx);
    sum.tx = saturating_add(sum.tx, p.tx);
  }
  return sum;
}

// Compares calendar days and not moments, so a date picked under another calendar can still match
// a point whose day starts at a different instant. No match means the day is outside the chart.
std::optional<std::size_t> selectedIndex(const std::vector<UsagePoint>& points,
                                         std::optional<Date> selected, const Calendar& calendar) {
  if (!selected) return std::nullopt;
  auto day = calendar.civilDay(*selected);
  if (!day) return std::nullopt;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // A point that cannot be converted never matches, because the selected day is known to hold a
    // value here.
    if (calendar.civilDay(points[i].date) == day) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> axisPositions(std::size_t count) {
  std::vector<std::size_t> out;
  // For 30 points this gives 0, 7, 14 and 21; 28 fails because 31 is not below 30. Adding 3 to the
  // index, instead of taking it from the count, avoids unsigned wrap-around, so counts up to 3
  // give no marks.
  for (std::size_t i = 0; i % 7 == 0 && i + 3 < count; i += 7) out.push_back(i);
  return out;
}

}  // namespace usage_history

}  // namespace veskar
