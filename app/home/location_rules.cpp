// The latency badge's thresholds and the location list's ordering.
#include "app/home/location_rules.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <map>

#include "app/texts/app_texts.h"
#include "app/texts/country_names.h"

namespace veskar::latency_badge {

// The thresholds belong to the slower band: 79 is green, 80 and 159 are yellow, 160 is orange.
Look look(std::optional<std::int64_t> latencyMs) {
  // A missing value is different from 0, which counts as a measurement and gets full green bars.
  if (!latencyMs)
    return {0, Tint::none, QStringLiteral("\u2014"), QStringLiteral("Latency unavailable")};
  const std::int64_t n = *latencyMs;
  Look result;
  if (n < yellowFromMs) {
    result.barsValue = 1.0;
    result.tint = Tint::green;
  } else if (n < orangeFromMs) {
    result.barsValue = 0.66;
    result.tint = Tint::yellow;
  } else {
    result.barsValue = 0.33;
    result.tint = Tint::orange;
  }
  // This text is finished, with the number filled in (3000 gives "3,000 ms" in English). The
  // accessibility source below keeps its placeholder, so whoever uses it must supply the number.
  result.latencyText = i18n::shownText(QStringLiteral("%lld ms"), {qlonglong(n)});
  result.accessibilitySource = QStringLiteral("%lld milliseconds");
  return result;
}

}  // namespace veskar::latency_badge

namespace veskar::location_order {

// Reads the language on each call, so a later call follows a language change; sections already
// built keep their old names.
QString countryDisplayName(const QString& countryCode) {
  const QString name = i18n::countryName(countryCode, i18n::AppTexts::instance().language());
  return name.isEmpty() ? countryCode : name;
}

QString countryEnglishName(const QString& countryCode) {
  const QString name = i18n::countryName(countryCode, QStringLiteral("en"));
  return name.isEmpty() ? countryCode : name;
}

std::vector<CountrySection> sections(const std::vector<RelayInfo>& relays, const QLocale& locale,
                                     const CountryName& name) {
  std::vector<CountrySection> result;
  std::map<QString, std::size_t> index;
  for (const RelayInfo& relay : relays) {
    // The map holds positions in result, not pointers, since push_back may move the sections. For
    // a new country, result.size() is the slot the next line fills; for a known one, try_emplace
    // leaves the stored position alone.
    auto [it, added] = index.try_emplace(relay.countryCode, result.size());
    // The name is looked up once per country and stored, so sorting does not call the function
    // again.
    if (added) result.push_back({relay.countryCode, name(relay.countryCode), {}});
    result[it->second].relays.push_back(relay);
  }
  for (CountrySection& section : result) {
    // QString's operator< compares UTF-16 units; ids are compared by code point.
    std::stable_sort(
        section.relays.begin(), section.relays.end(),
        [](const RelayInfo& a, const RelayInfo& b) { return a.id.toUcs4() < b.id.toUcs4(); });
  }
  QCollator collator(locale);
  // Being stable, the sort leaves countries whose names collate as equal in the order in which
  // they first appeared among the relays.
  std::stable_sort(result.begin(), result.end(),
                   [&collator](const CountrySection& a, const CountrySection& b) {
                     return collator.compare(a.name, b.name) < 0;
                   });
  return result;
}

QStringList cities(const CountrySection& section) {
  std::vector<QString> names;
  for (const RelayInfo& relay : section.relays) names.push_back(relay.city);
  // Sorting must come first, because std::unique removes only neighbouring duplicates. Two
  // Stockholm relays and one in GOT give "GOT", "Stockholm".
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return QStringList(names.begin(), names.end());
}

}  // namespace veskar::location_order
