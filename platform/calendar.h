// Gregorian calendar arithmetic in a chosen time zone (GCC 12's <chrono> has no zone database):
// civil days, the first moment of a day, and adding days as a wall clock does.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

namespace veskar {

struct CivilDay {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  bool operator==(const CivilDay&) const = default;
  auto operator<=>(const CivilDay&) const = default;
};

class Calendar {
 public:
  // `time_zone` is a zone database name ("Europe/Berlin", "UTC"); empty means the process's own
  // zone (TZ, else /etc/localtime).
  explicit Calendar(std::string time_zone = {}) : zone_(std::move(time_zone)) {}
  static Calendar current() { return Calendar(); }
  static Calendar utc() { return Calendar("UTC"); }

  const std::string& timeZone() const { return zone_; }

  std::optional<CivilDay> civilDay(Date date) const;
  // The first moment of the day holding `date`; on a day whose midnight the zone skips, that is
  // the first wall-clock time that exists.
  std::optional<Date> startOfDay(Date date) const;
  // The first moment of a civil day; out-of-range fields roll over (month 13 is next January).
  std::optional<Date> startOfDay(CivilDay day) const;
  // The same wall-clock time `days` days later (or earlier); where that time does not exist on
  // the target day, the first moment of that day.
  std::optional<Date> addingDays(Date date, int days) const;

  bool operator==(const Calendar&) const = default;

 private:
  std::string zone_;
};

}  // namespace veskar
