// Our own decimal byte formatter: units of 1000; the texts come from the tables.
#include "app/usage/byte_count_format.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/texts/app_texts.h"

namespace veskar::byte_count_format {

namespace {

struct Unit {
  const char16_t* text;  // a key of the "Localizable" table
  int fraction_digits;
};

constexpr std::array<Unit, 6> kUnits{
    {{u"%@ KB", 0}, {u"%@ MB", 1}, {u"%@ GB", 2}, {u"%@ TB", 2}, {u"%@ PB", 2}, {u"%@ EB", 2}}};

// The digits of `count / 10^(3*(unit+1))` rounded half up to `digits` fraction digits, as an
// integer scaled by 10^digits; integer arithmetic keeps the largest counts exact.
std::uint64_t scaled(std::uint64_t count, std::size_t unit, int digits) {
  std::uint64_t divisor = 1;
  for (std::size_t i = 0; i <= unit; ++i) divisor *= 1000;
  for (int i = 0; i < digits; ++i) divisor /= 10;
  return count / divisor + (count % divisor >= divisor - divisor / 2 ? 1 : 0);
}

// value / 10^digits as the application's locale writes it, without trailing zeros ("4,6").
QString with_fraction(std::uint64_t value, int digits) {
  std::uint64_t pow = 1;
  for (int i = 0; i < digits; ++i) pow *= 10;
  const double number = static_cast<double>(value) / static_cast<double>(pow);
  return i18n::AppTexts::instance().locale().toString(number, 'f', QLocale::FloatingPointShortest);
}

}  // namespace

QString bytes(std::int64_t count) {
  const auto n = count <= 0 ? 0 : static_cast<std::uint64_t>(count);
  if (n < 1000) return i18n::shownText(QStringLiteral("%lld bytes"), {qlonglong(n)});
  for (std::size_t unit = 0; unit < kUnits.size(); ++unit) {
    int digits = kUnits[unit].fraction_digits;
    std::uint64_t value = scaled(n, unit, digits);
    std::uint64_t pow = 1;
    for (int i = 0; i < digits; ++i) pow *= 10;
    // 999,600 bytes rounds to 1000 KB: show it in the next unit instead.
    if (value < 1000 * pow || unit + 1 == kUnits.size()) {
      return i18n::shownText(QString::fromUtf16(kUnits[unit].text), {with_fraction(value, digits)});
    }
  }
  return {};
}

QString amount(std::uint64_t count) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return bytes(static_cast<std::int64_t>(count > largest ? largest : count));
}

QString rate(double bytes_per_second) {
  double v = std::isfinite(bytes_per_second) && bytes_per_second > 0 ? bytes_per_second : 0;
  // 2^63 as a double: at or above it the cast would overflow.
  constexpr double limit = 9223372036854775808.0;
  std::int64_t n = v >= limit ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(std::trunc(v));
  return i18n::shownText(QStringLiteral("%@/s"), {bytes(n)});
}

}  // namespace veskar::byte_count_format
