// Calendar arithmetic on glibc's localtime_r/mktime. The zone is chosen by setting TZ for the
// duration of one operation under a process-wide lock, since glibc keeps one zone per process.
#include "platform/calendar.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace veskar {
namespace {

// Dates beyond this many seconds from 1970 are refused rather than overflowing time_t maths.
constexpr double kMaxAbsSeconds = 1e14;
// Wider than any zone offset change, so a day's first moment lies inside the search window.
constexpr time_t kSearchWindow = 3 * 86400;

std::mutex& zone_mutex() {
  static std::mutex mutex;
  return mutex;
}

class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) : lock_(zone_mutex()), active_(!zone.empty()) {
    if (!active_) {
      ::tzset();
      return;
    }
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (!active_) return;
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  bool active_;
  bool had_ = false;
  std::string saved_;
};

std::optional<time_t> to_time(Date date) {
  double s = date.secondsSince1970();
  if (!std::isfinite(s) || std::fabs(s) > kMaxAbsSeconds) return std::nullopt;
  return static_cast<time_t>(std::floor(s));
}

std::optional<tm> local(time_t t) {
  tm out{};
  if (::localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

CivilDay civil(const tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

// First second whose local civil day is `target`, searching before `t`, which lies on it.
std::optional<time_t> first_second_of(time_t t, CivilDay target) {
  auto now = local(t);
  if (!now) return std::nullopt;
  time_t guess = t - (now->tm_hour * 3600 + now->tm_min * 60 + now->tm_sec);
  if (auto g = local(guess);
      g && civil(*g) == target && g->tm_hour == 0 && g->tm_min == 0 && g->tm_sec == 0) {
    return guess;
  }
  // The offset changed during the day: find the boundary by bisection.
  time_t lo = t - kSearchWindow;  // before the day
  time_t hi = t;                  // on the day
  while (hi - lo > 1) {
    time_t mid = lo + (hi - lo) / 2;
    auto m = local(mid);
    if (!m) return std::nullopt;
    if (civil(*m) >= target) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// Normalises a civil day whose fields may be out of range (month 13, day 0).
std::optional<CivilDay> normalised(int year, int month, int day) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  time_t v = ::timegm(&t);
  if (v == static_cast<time_t>(-1) && t.tm_year != 69) return std::nullopt;
  return civil(t);
}

std::optional<time_t> noon_of(CivilDay day) {
  tm t{};
  t.tm_year = day.year - 1900;
  t.tm_mon = day.month - 1;
  t.tm_mday = day.day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  time_t v = ::mktime(&t);
  if (v == static_cast<time_t>(-1)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<CivilDay> Calendar::civilDay(Date date) const {
  auto t = to_time(date);
  if (!t) return std::nullopt;
  ZoneScope zone(zone_);
  auto l = local(*t);
  if (!l) return std::nullopt;
  return civil(*l);
}

std::optional<Date> Calendar::startOfDay(Date date) const {
  auto t = to_time(date);
  if (!t) return std::nullopt;
  ZoneScope zone(zone_);
  auto l = local(*t);
  if (!l) return std::nullopt;
  auto first = first_second_of(*t, civil(*l));
  if (!first) return std::nullopt;
  return Date::since1970(static_cast<double>(*first));
}

std::optional<Date> Calendar::startOfDay(CivilDay day) const {
  auto target = normalised(day.year, day.month, day.day);
  if (!target || std::abs(target->year) > 100000) return std::nullopt;
  ZoneScope zone(zone_);
  auto noon = noon_of(*target);
  if (!noon) return std::nullopt;
  auto first = first_second_of(*noon, *target);
  if (!first) return std::nullopt;
  return Date::since1970(static_cast<double>(*first));
}

std::optional<Date> Calendar::addingDays(Date date, int days) const {
  auto t = to_time(date);
  if (!t) return std::nullopt;
  double fraction = date.secondsSince1970() - static_cast<double>(*t);
  ZoneScope zone(zone_);
  auto l = local(*t);
  if (!l) return std::nullopt;
  auto target = normalised(l->tm_year + 1900, l->tm_mon + 1, l->tm_mday + days);
  if (!target) return std::nullopt;
  tm want = *l;
  want.tm_year = target->year - 1900;
  want.tm_mon = target->month - 1;
  want.tm_mday = target->day;
  want.tm_isdst = -1;
  time_t moved = ::mktime(&want);
  auto check = local(moved);
  if (moved == static_cast<time_t>(-1) || !check || civil(*check) != *target ||
      check->tm_hour != l->tm_hour || check->tm_min != l->tm_min) {
    // That wall-clock time is skipped on the target day.
    auto noon = noon_of(*target);
    if (!noon) return std::nullopt;
    auto first = first_second_of(*noon, *target);
    if (!first) return std::nullopt;
    if (check && civil(*check) == *target && moved > *first) {
      return Date::since1970(static_cast<double>(moved) + fraction);
    }
    return Date::since1970(static_cast<double>(*first));
  }
  return Date::since1970(static_cast<double>(moved) + fraction);
}

}  // namespace veskar
