// Pure rules of the location screens: the latency badge's look and the order in which countries
// and relays are listed.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/home/relay_info.h"

class QLocale;

namespace veskar::latency_badge {

enum class Tint { none, green, yellow, orange };

struct Look {
  double barsValue = 0;  // filled fraction of the signal bars; 0 when unmeasured
  Tint tint = Tint::none;
  QString latencyText;          // "—" when unmeasured, else "<n> ms"
  QString accessibilitySource;  // English source of the spoken label (placeholder "%lld")
  bool operator==(const Look&) const = default;
};

inline constexpr std::int64_t yellowFromMs = 80;
inline constexpr std::int64_t orangeFromMs = 160;

Look look(std::optional<std::int64_t> latencyMs);

}  // namespace veskar::latency_badge

namespace veskar::location_order {

struct CountrySection {
  QString countryCode;
  QString name;
  std::vector<RelayInfo> relays;
  bool operator==(const CountrySection&) const = default;
};

using CountryName = std::function<QString(const QString& countryCode)>;

// The country's name in the application's language (ICU's locale data), or the code itself
// when it has none.
QString countryDisplayName(const QString& countryCode);
// The same in English.
QString countryEnglishName(const QString& countryCode);

// Relays grouped by country; sections sorted by name in the collation of the locale's language,
// relays by id in plain code-point order ("se-sto-10" before "se-sto-2").
std::vector<CountrySection> sections(const std::vector<RelayInfo>& relays, const QLocale& locale,
                                     const CountryName& name = countryDisplayName);

// The distinct city names of a section, in plain code-point order.
QStringList cities(const CountrySection& section);

}  // namespace veskar::location_order
