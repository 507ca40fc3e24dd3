// The day-by-day usage figures: the chart's 30 days, today, this month, the selected day and the
// chart's x-axis marks, all in a given calendar's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "shared/usage_ledger.h"

namespace veskar {

enum class UsageDirection { download, upload };

namespace usage_direction {
inline constexpr UsageDirection all[] = {UsageDirection::download, UsageDirection::upload};
const char* title(UsageDirection d);      // "Download" / "Upload" (a text key)
const char* seriesKey(UsageDirection d);  // "rx" / "tx"
const char* symbolName(UsageDirection d);
}  // namespace usage_direction

struct UsagePoint {
  Date date;  // the start of the day
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const UsagePoint&) const = default;
};

struct UsageTotals {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t sum() const;
  bool operator==(const UsageTotals&) const = default;
};

namespace usage_history {

inline constexpr int chartDays = 30;
inline constexpr double fadedOpacity = 0.35;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The `count` days ending with the day holding `now`, oldest first; days without a record are zero.
std::vector<UsagePoint> points(const UsageLedger& ledger, Date now, const Calendar& calendar,
                               int count = chartDays);
UsageLedger::Day today(const UsageLedger& ledger, Date now, const Calendar& calendar);
// The days of the calendar month holding `now`; today alone when the month cannot be formed.
UsageLedger::Day monthTotal(const UsageLedger& ledger, Date now, const Calendar& calendar);
// Whether any stored day (not only the chart's) carries traffic.
bool hasTraffic(const UsageLedger& ledger);

// Sums over the points, saturating rather than wrapping.
UsageTotals totals(const std::vector<UsagePoint>& points);
// The first point on the same calendar day as `selected`.
std::optional<std::size_t> selectedIndex(const std::vector<UsagePoint>& points,
                                         std::optional<Date> selected, const Calendar& calendar);
// Positions that carry an x-axis mark: multiples of 7 short of the last three points.
std::vector<std::size_t> axisPositions(std::size_t count);

}  // namespace usage_history

}  // namespace veskar
