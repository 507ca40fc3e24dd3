// What the location picker lists: search, country groups, relay titles, the favourites and
// recents rows and a group's best measurement. Pure functions of the picker's inputs.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "app/home/latency_probe.h"
#include "app/home/location_rules.h"
#include "app/home/relay_info.h"

namespace veskar::location_picker {

// A query counts once spaces and tabs are trimmed from its ends.
bool isSearching(const QString& query);

// The relays whose city or country name, as shown or in English, contains the query
// (case-insensitive), grouped and ordered by country; every relay when the query is blank.
std::vector<location_order::CountrySection> countryGroups(
    const std::vector<RelayInfo>& relays, const QString& query, const QLocale& locale,
    const location_order::CountryName& name = location_order::countryDisplayName);

// The city, followed by the relay's number when the whole list has more relays in that city.
QString displayName(const RelayInfo& relay, const std::vector<RelayInfo>& relays,
                    const QLocale& locale);

// Favourite ids that name a relay, in the store's order.
QStringList favoriteRows(const QStringList& favorites, const std::vector<RelayInfo>& relays);
// Recent ids that name a relay and are not favourites, most recent first.
QStringList recentRows(const QStringList& recents, const QStringList& favorites,
                       const std::vector<RelayInfo>& relays);

// The group's relay with the lowest measured latency, the first of equals.
std::optional<QString> bestMeasured(const location_order::CountrySection& group,
                                    const std::map<QString, RelayMetrics>& metrics);

}  // namespace veskar::location_picker
