// Wall-clock dates in the two epochs the shared records use (1970 for defaults timestamps, 2001
// for the snapshot and the usage mark), a monotonic clock for deadlines, and an injectable clock.
#pragma once

#include <chrono>
#include <compare>

namespace veskar {

// Seconds from 1970-01-01 to 2001-01-01 00:00:00 UTC.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;
// The distant past, 0001-01-01 00:00:00 UTC in the Julian calendar, as seconds from 2001.
inline constexpr double kDistantPastSince2001 = -63114076800.0;

// A point in time as fractional seconds since 2001-01-01 00:00:00 UTC, the form the shared JSON
// records carry, so that an encoded date reads back bit for bit.
class Date {
 public:
  constexpr Date() = default;
  static constexpr Date since2001(double seconds) { return Date(seconds); }
  static constexpr Date since1970(double seconds) { return Date(seconds - kSecondsFrom1970To2001); }
  static constexpr Date distantPast() { return Date(kDistantPastSince2001); }

  constexpr double secondsSince2001() const { return s_; }
  constexpr double secondsSince1970() const { return s_ + kSecondsFrom1970To2001; }

  constexpr Date operator+(double seconds) const { return Date(s_ + seconds); }
  constexpr Date operator-(double seconds) const { return Date(s_ - seconds); }
  // Seconds from `other` to this date.
  constexpr double operator-(Date other) const { return s_ - other.s_; }

  constexpr auto operator<=>(const Date&) const = default;
  constexpr bool operator==(const Date&) const = default;

 private:
  constexpr explicit Date(double s) : s_(s) {}
  double s_ = 0;
};

// The current wall-clock date.
Date now();

using MonotonicTime = std::chrono::steady_clock::time_point;
inline MonotonicTime monotonic_now() {
  return std::chrono::steady_clock::now();
}

// Seam for code that reads the time, so tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Date now() const override { return veskar::now(); }
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Date at) : at_(at) {}
  Date now() const override { return at_; }
  void set(Date at) { at_ = at; }
  void advance(double seconds) { at_ = at_ + seconds; }

 private:
  Date at_;
};

}  // namespace veskar
