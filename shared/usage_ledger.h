// Per-day usage totals from cumulative session counters: the last reading (the mark) turns each
// new reading into an increment, spread over the calendar days since the mark in proportion to
// the time spent in each. Totals read from the file saturate rather than wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "shared/session_usage.h"

namespace veskar {

struct UsageLedger {
  static constexpr int retentionDays = 90;

  struct Day {
    std::string day;  // "%04d-%02d-%02d"
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t totalBytes() const;
    bool operator==(const Day&) const = default;
  };

  struct Mark {
    std::string session;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    Date at;
    bool operator==(const Mark&) const = default;
  };

  std::vector<Day> days;  // ascending by day
  std::optional<Mark> mark;

  UsageLedger() = default;
  // Sorts `days`.
  UsageLedger(std::vector<Day> days, std::optional<Mark> mark);

  bool isEmpty() const;
  void record(const SessionUsage& usage, const std::string& session, Date sessionStart, Date at,
              const Calendar& calendar);
  void prune(Date now, const Calendar& calendar);
  // Empties the days and keeps the mark.
  void clear() { days.clear(); }
  Day day(Date containing, const Calendar& calendar) const;
  // Sums over the days whose midnight lies in [start, end); `day` is empty.
  Day total(Date start, Date end, const Calendar& calendar) const;
  std::vector<std::pair<Date, Day>> series(Date endingAt, int count,
                                           const Calendar& calendar) const;

  static std::string key(Date date, const Calendar& calendar);
  static std::optional<Date> date(std::string_view key, const Calendar& calendar);

  // Spreads an increment over [from, to) by the time spent in each day.
  void distribute(std::uint64_t rx, std::uint64_t tx, Date from, Date to, const Calendar& calendar);
  void add(const std::string& day, std::uint64_t rx, std::uint64_t tx);

  std::string encode() const;
  static std::optional<UsageLedger> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const UsageLedger&) const = default;
};

}  // namespace veskar
