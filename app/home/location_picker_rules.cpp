// The location picker's list rules.
#include "app/home/location_picker_rules.h"

#include <algorithm>
#include <set>

namespace veskar::location_picker {
namespace {

// Narrows the half-open range [begin, end) from both sides, so " sto" becomes "sto" while the
// blank inside "New York" stays. For a query of blanks alone, begin reaches end, the second loop
// does nothing and the result is empty.
QString trimmedQuery(const QString& query) {
  const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  qsizetype begin = 0, end = query.size();
  while (begin < end && blank(query[begin])) ++begin;
  while (end > begin && blank(query[end - 1])) --end;
  return query.mid(begin, end - begin);
}

bool names(const std::vector<RelayInfo>& relays, const QString& id) {
  return std::any_of(relays.begin(), relays.end(),
                     [&id](const RelayInfo& relay) { return relay.id == id; });
}

// The city's English name: the table's name for its code, else what the relay shows.
QString englishCity(const RelayInfo& relay) {
  // "se-sto-1" splits into "se", "sto" and "1", and the second piece is the city code. An id with
  // fewer than two non-empty pieces has no code to look up, hence the size check before indexing.
  const QStringList pieces = relay.id.split(u'-', Qt::SkipEmptyParts);
  if (pieces.size() < 2) return relay.city;
  return cityName(pieces[1]).value_or(relay.city);
}

}  // namespace

bool isSearching(const QString& query) {
  return !trimmedQuery(query).isEmpty();
}

std::vector<location_order::CountrySection> countryGroups(const std::vector<RelayInfo>& relays,
                                                          const QString& query,
                                                          const QLocale& locale,
                                                          const location_order::CountryName& name) {
  // Both the query and each candidate text are lowercased, so "GERM" finds "Germany".
  const QString q = trimmedQuery(query).toLower();
  const auto matches = [&q](const QString& text) { return text.toLower().contains(q); };
  std::vector<RelayInfo> kept;
  // Filtering is per relay, so a city match keeps that city's relays while a country match keeps
  // the whole country. Order does not matter here because sections sorts afterwards.
  for (const RelayInfo& relay : relays) {
    // The names as shown and in English: "Schweden" and "Sweden" both find Sweden.
    if (q.isEmpty() || matches(relay.city) || matches(englishCity(relay)) ||
        matches(name(relay.countryCode)) ||
        matches(location_order::countryEnglishName(relay.countryCode)))
      kept.push_back(relay);
  }
  return location_order::sections(kept, locale, name);
}

QString displayName(const RelayInfo& relay, const std::vector<RelayInfo>& relays,
                    const QLocale& locale) {
  // The relay counts itself when it is in the list, so 2 means there is another one. Comparing the
  // country as well keeps equally named cities in different countries apart.
  const auto sameCity = std::count_if(relays.begin(), relays.end(), [&relay](const RelayInfo& r) {
    return r.countryCode == relay.countryCode && r.city == relay.city;
  });
  const auto number = relay.number();
  // A relay without a number keeps the bare city even when others share it. The number is
  // formatted by the given locale.
  if (sameCity >= 2 && number) return relay.city + u' ' + locale.toString(qlonglong(*number));
  return relay.city;
}

QStringList favoriteRows(const QStringList& favorites, const std::vector<RelayInfo>& relays) {
  QStringList rows;
  for (const QString& id : favorites)
    if (names(relays, id)) rows << id;
  return rows;
}

QStringList recentRows(const QStringList& recents, const QStringList& favorites,
                       const std::vector<RelayInfo>& relays) {
  QStringList rows;
  // Favourites are skipped so that an id is not listed in both sets of rows; the order of recents
  // is kept.
  for (const QString& id : recents)
    if (!favorites.contains(id) && names(relays, id)) rows << id;
  return rows;
}

std::optional<QString> bestMeasured(const location_order::CountrySection& group,
                                    const std::map<QString, RelayMetrics>& metrics) {
  std::optional<QString> best;
  std::int64_t bestMs = 0;
  for (const RelayInfo& relay : group.relays) {
    const auto it = metrics.find(relay.id);
    if (it == metrics.end() || !it->second.latencyMs) continue;
    // The test on best admits the first measurement, since 40 < 0 would fail against the initial
    // bestMs. The strict comparison then leaves an earlier relay in place on a tie.
    if (!best || *it->second.latencyMs < bestMs) {
      best = relay.id;
      bestMs = *it->second.latencyMs;
    }
  }
  return best;
}

}  // namespace veskar::location_picker
