// The location picker's rows.
#include "app/locations_ui/picker_rows.h"

#include "app/home/location_picker_rules.h"
#include "app/ui/l10n.h"

namespace veskar::picker_rows {
namespace {

using location_order::CountrySection;

// The pointer leads into `relays` and is good only while that vector is unchanged. Null when no
// relay has the id.
const RelayInfo* find(const std::vector<RelayInfo>& relays, const QString& id) {
  for (const RelayInfo& relay : relays)
    if (relay.id == id) return &relay;
  return nullptr;
}

// Nothing when the relay has no entry; an entry without a latency is passed on as it is.
std::optional<RelayMetrics> metricsOf(const Inputs& in, const QString& id) {
  auto it = in.metrics.find(id);
  if (it == in.metrics.end()) return std::nullopt;
  return it->second;
}

Row textRow(Kind kind, const QString& key, const QString& source) {
  Row row;
  row.kind = kind;
  row.key = key;
  row.title = ui::tr_text(source);
  return row;
}

// The key is built from the fixed name, not the translated title, so it stays the same in another
// language.
Row section(const QString& name, const QString& source) {
  return textRow(Kind::section, QStringLiteral("section:") + name, source);
}

// Fills what the kinds of relay row share and leaves flag, title and subtitle to the callers.
Row relayRow(const Inputs& in, const RelayInfo& relay) {
  Row row;
  row.id = relay.id;
  row.badge = metricsOf(in, relay.id);
  row.favorite = in.favorites.contains(relay.id);
  // Marking or unmarking a favourite makes a new row, so a row swiped to do it comes back closed
  // (a swiped row that stays is not swiped again cleanly).
  row.key = QStringLiteral("relay:") + relay.id + (row.favorite ? QStringLiteral("*") : QString());
  // With automatic on, the checkmark belongs to the Fastest Location row, even if `current` names
  // a relay.
  row.selected = !in.automatic && relay.id == in.current;
  return row;
}

// A favourite's or recent's row: flag, numbered title and the country below.
Row listedRow(const Inputs& in, const RelayInfo& relay, const QString& list) {
  Row row = relayRow(in, relay);
  // The list name keeps keys unique when a relay is shown twice: "favorite:relay:se-sto-1*" above
  // and "relay:se-sto-1*" in its country.
  row.key = list + QStringLiteral(":") + row.key;
  row.flag = relay.flag();
  row.title = location_picker::displayName(relay, in.relays, in.locale);
  row.subtitle = in.countryName(relay.countryCode);
  return row;
}

// Names the city when there is just one and counts them otherwise, as in "2 cities · 3 servers".
// The numbered placeholders let a translation swap the two parts.
QString countsLine(const CountrySection& group) {
  const QStringList cities = location_order::cities(group);
  const QString citiesPart =
      cities.size() == 1 ? cities.front()
                         : ui::tr_text(QStringLiteral("%lld cities"), {qlonglong(cities.size())});
  const QString servers =
      ui::tr_text(QStringLiteral("%lld servers"), {qlonglong(group.relays.size())});
  return ui::tr_text(QStringLiteral("%1$@ · %2$@"), {citiesPart, servers});
}

// Adds one country: a plain relay row when it has a single relay, else a header followed by its
// relays when open. The flag comes from the first relay, so a group must not be empty.
void addGroup(const Inputs& in, const CountrySection& group, bool searching,
              std::vector<Row>& out) {
  if (group.relays.size() == 1) {
    const RelayInfo& relay = group.relays.front();
    Row row = relayRow(in, relay);
    row.flag = relay.flag();
    row.title = group.name;
    // Leaves the second line out when it would repeat the title, as for a city named like its
    // country.
    if (relay.city != group.name) row.subtitle = relay.city;
    out.push_back(row);
    return;
  }
  // A search shows its hits without touching `expanded`, so the countries the user opened are
  // unchanged when it ends.
  const bool open = searching || in.expanded.contains(group.countryCode);
  Row header;
  header.kind = Kind::country;
  header.key = QStringLiteral("country:") + group.countryCode;
  header.id = group.countryCode;
  header.flag = group.relays.front().flag();
  header.title = group.name;
  header.subtitle = countsLine(group);
  header.expanded = open;
  // The header carries the badge of its best measured relay, and none while there is no such
  // relay. The id must be a key of `metrics`, which at() requires.
  if (auto best = location_picker::bestMeasured(group, in.metrics))
    header.badge = in.metrics.at(*best);
  // Lets a closed country still show that the chosen relay is inside.
  for (const RelayInfo& relay : group.relays)
    if (!in.automatic && relay.id == in.current) header.containsCurrent = true;
  out.push_back(header);
  if (!open) return;
  for (const RelayInfo& relay : group.relays) {
    Row row = relayRow(in, relay);
    row.title = location_picker::displayName(relay, in.relays, in.locale);
    row.nested = true;
    out.push_back(row);
  }
}

Row fastestRow(const Inputs& in) {
  // An id that is no longer among the relays counts as no fastest relay, and the subtitle falls
  // back to the measuring or the neutral text.
  const RelayInfo* relay = in.fastest ? find(in.relays, *in.fastest) : nullptr;
  Row row = textRow(Kind::fastest, QStringLiteral("fastest"), QStringLiteral("Fastest Location"));
  row.selected = in.automatic;
  if (relay) {
    row.subtitle =
        ui::tr_text(QStringLiteral("%@ %@, %@"),
                    {relay->flag(), location_picker::displayName(*relay, in.relays, in.locale),
                     in.countryName(relay->countryCode)});
    row.badge = metricsOf(in, relay->id);
  } else if (in.measuring) {
    row.subtitle = ui::tr_text(QStringLiteral("Measuring…"));
  } else {
    row.subtitle = ui::tr_text(QStringLiteral("Chosen automatically when you connect"));
  }
  return row;
}

}  // namespace

// Builds the list from top to bottom: the fastest row and its footer, favourites, recents, then
// the countries. The last section's heading is added even when no country follows.
std::vector<Row> rows(const Inputs& in) {
  std::vector<Row> out;
  const bool searching = location_picker::isSearching(in.query);
  // A search shows its results alone, and an empty directory has no fastest relay to offer.
  if (!searching && !in.relays.empty()) {
    out.push_back(fastestRow(in));
    out.push_back(textRow(Kind::footer, QStringLiteral("footer"),
                          QStringLiteral("Latency is measured from this device while this list is "
                                         "open and never leaves it.")));
    // Each id returned must name one of `in.relays`, because the pointer from find() is
    // dereferenced below; the same holds for the recents.
    const QStringList favorites = location_picker::favoriteRows(in.favorites, in.relays);
    if (!favorites.isEmpty()) {
      out.push_back(section(QStringLiteral("favorites"), QStringLiteral("Favorites")));
      for (const QString& id : favorites)
        out.push_back(listedRow(in, *find(in.relays, id), QStringLiteral("favorite")));
    }
    const QStringList recents = location_picker::recentRows(in.recents, in.favorites, in.relays);
    if (!recents.isEmpty()) {
      out.push_back(section(QStringLiteral("recents"), QStringLiteral("Recents")));
      for (const QString& id : recents)
        out.push_back(listedRow(in, *find(in.relays, id), QStringLiteral("recent")));
    }
  }
  // The two headings have different keys, so starting a search replaces the heading row instead of
  // changing its title.
  out.push_back(searching ? section(QStringLiteral("results"), QStringLiteral("Results"))
                          : section(QStringLiteral("all"), QStringLiteral("All Locations")));
  for (const CountrySection& group :
       location_picker::countryGroups(in.relays, in.query, in.locale, in.countryName))
    addGroup(in, group, searching, out);
  return out;
}

QString emptyText(const Inputs& in) {
  // Checked first, since an empty directory has no groups either and would otherwise read as a
  // search without results. A view needs this text because rows() is not empty in these cases: it
  // still holds a heading.
  if (in.relays.empty()) return ui::tr_text(QStringLiteral("No Locations Available"));
  if (location_picker::countryGroups(in.relays, in.query, in.locale, in.countryName).empty())
    return ui::tr_text(QStringLiteral("No Results"));
  return {};
}

}  // namespace veskar::picker_rows
