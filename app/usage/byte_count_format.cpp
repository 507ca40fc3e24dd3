// Our own decimal byte formatter: units of 1000, no platform formatter involved.
#include "app/usage/byte_count_format.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace veskar::byte_count_format {

namespace {

struct Unit {
  const char* name;
  int fraction_digits;
};

constexpr std::array<Unit, 6> kUnits{
    {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// The digits of `count / 10^(3*(unit+1))` rounded half up to `digits` fraction digits, as an
// integer scaled by 10^digits; integer arithmetic keeps the largest counts exact.
std::uint64_t scaled(std::uint64_t count, std::size_t unit, int digits) {
  std::uint64_t divisor = 1;
  for (std::size_t i = 0; i <= unit; ++i) divisor *= 1000;
  for (int i = 0; i < digits; ++i) divisor /= 10;
  return count / divisor + (count % divisor >= divisor - divisor / 2 ? 1 : 0);
}

std::string with_fraction(std::uint64_t value, int digits) {
  std::uint64_t pow = 1;
  for (int i = 0; i < digits; ++i) pow *= 10;
  std::string text = std::to_string(value / pow);
  std::uint64_t fraction = value % pow;
  if (fraction == 0) return text;
  std::string frac = std::to_string(fraction);
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string bytes(std::int64_t count) {
  if (count <= 0) return "0 bytes";
  auto n = static_cast<std::uint64_t>(count);
  if (n == 1) return "1 byte";
  if (n < 1000) return std::to_string(n) + " bytes";
  for (std::size_t unit = 0; unit < kUnits.size(); ++unit) {
    int digits = kUnits[unit].fraction_digits;
    std::uint64_t value = scaled(n, unit, digits);
    std::uint64_t pow = 1;
    for (int i = 0; i < digits; ++i) pow *= 10;
    // 999,600 bytes rounds to 1000 KB: show it in the next unit instead.
    if (value < 1000 * pow || unit + 1 == kUnits.size()) {
      return with_fraction(value, digits) + " " + kUnits[unit].name;
    }
  }
  return {};
}

std::string amount(std::uint64_t count) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return bytes(static_cast<std::int64_t>(count > largest ? largest : count));
}

std::string rate(double bytes_per_second) {
  double v = std::isfinite(bytes_per_second) && bytes_per_second > 0 ? bytes_per_second : 0;
  // 2^63 as a double: at or above it the cast would overflow.
  constexpr double limit = 9223372036854775808.0;
  std::int64_t n = v >= limit ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(std::trunc(v));
  return bytes(n) + "/s";
}

}  // namespace veskar::byte_count_format
