/*
 * Runs the picker's rules over one fixed relay directory: search and grouping, titles, favourite
 * and recent rows, and the best measurement of a group. Grouped results are flattened to a string,
 * so one comparison covers which relays were kept, the country order and the relay order. The
 * language cases switch the application's language as well as the locale, because names and
 * collation come from these two separate sources.
 */
#include "app/home/location_picker_rules.h"

#include <gtest/gtest.h>

#include "app/testing/scoped_language.h"

namespace veskar {
namespace {

// The ids are not in listing order ("se-sto-2" comes before "se-sto-10", and Sweden before
// Germany), so the sorted results expected below have to come from countryGroups.
std::vector<RelayInfo> directory() {
  std::vector<RelayInfo> out;
  for (const char* id : {"se-sto-2", "se-sto-10", "se-got-1", "de-fra-1", "de-fra-2", "de-ber-7",
                         "sg-sgp-1", "us-nyc-1"})
    out.emplace_back(QString::fromUtf8(id));
  return out;
}

// Gives text such as "Germany:de-ber-7 | Singapore:sg-sgp-1", with the relays in the order in
// which the section holds them.
QString shape(const std::vector<location_order::CountrySection>& groups) {
  QStringList parts;
  for (const auto& group : groups) {
    QStringList ids;
    for (const RelayInfo& relay : group.relays) ids << relay.id;
    parts << group.name + ":" + ids.join(",");
  }
  return parts.join(" | ");
}

TEST(LocationPicker, SearchByCityOrCountryName) {
  struct Row {
    const char* query;
    bool searching;
    const char* groups;
  };
  // "IN" keeps de-ber-7 but not the Frankfurt relays, which shows that a city match does not pull
  // in the rest of its country. "GERM" matches the country and so keeps all three German relays.
  const Row rows[] = {
      {"", false,
       "Germany:de-ber-7,de-fra-1,de-fra-2 | Singapore:sg-sgp-1 | "
       "Sweden:se-got-1,se-sto-10,se-sto-2 | United States:us-nyc-1"},
      {" \t ", false,
       "Germany:de-ber-7,de-fra-1,de-fra-2 | Singapore:sg-sgp-1 | "
       "Sweden:se-got-1,se-sto-10,se-sto-2 | United States:us-nyc-1"},
      {" sto", true, "Sweden:se-sto-10,se-sto-2"},
      {"GERM", true, "Germany:de-ber-7,de-fra-1,de-fra-2"},
      {"IN", true, "Germany:de-ber-7 | Singapore:sg-sgp-1"},  // Berlin, Singapore
      {"se", true, ""},                                       // codes and ids are not searched
      {"zzz", true, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(location_picker::isSearching(r.query), r.searching) << r.query;
    EXPECT_EQ(
        shape(location_picker::countryGroups(directory(), r.query, QLocale::c())).toStdString(),
        r.groups)
        << r.query;
  }
}

// Countries and cities are named, searched and sorted in the application's language; a search
// also finds the English names.
TEST(LocationPicker, NamesSearchAndOrderInTheApplicationsLanguage) {
  struct Row {
    const char* language;
    const char* query;
    const char* groups;
  };
  // With German active, "sweden" is found through countryEnglishName, and "New York" through the
  // city code "nyc" in the relay's id.
  const Row rows[] = {
      {"de", "",
       "Deutschland:de-ber-7,de-fra-1,de-fra-2 | Schweden:se-got-1,se-sto-10,se-sto-2 | "
       "Singapur:sg-sgp-1 | Vereinigte Staaten:us-nyc-1"},
      {"de", "Schweden", "Schweden:se-got-1,se-sto-10,se-sto-2"},
      {"de", "sweden", "Schweden:se-got-1,se-sto-10,se-sto-2"},
      {"de", "singapore", "Singapur:sg-sgp-1"},
      {"de", "New York", "Vereinigte Staaten:us-nyc-1"},
      {"ar", "السويد", "السويد:se-got-1,se-sto-10,se-sto-2"},
      {"ar", "ستوكهولم", "السويد:se-sto-10,se-sto-2"},
      {"ar", "Stockholm", "السويد:se-sto-10,se-sto-2"},
  };
  for (const Row& r : rows) {
    // Has to be alive while countryGroups runs, because the default country lookup reads the
    // application's current language. The locale below is passed separately and decides the
    // collation.
    testing::ScopedLanguage language(QString::fromLatin1(r.language));
    const QLocale locale(QString::fromLatin1(r.language));
    EXPECT_EQ(shape(location_picker::countryGroups(directory(), QString::fromUtf8(r.query), locale))
                  .toStdString(),
              r.groups)
        << r.language << " " << r.query;
  }
  // Collation of the language: "Ö" sorts with "O" in German.
  std::vector<RelayInfo> three;
  for (const char* id : {"se-sto-1", "at-vie-1", "de-fra-1"})
    three.emplace_back(QString::fromUtf8(id));
  // By code point "Ö" would come after "S" and put Österreich last; German collation places it
  // between Deutschland and Schweden.
  const struct {
    const char* language;
    const char* order;
  } orders[] = {
      {"en", "Austria:at-vie-1 | Germany:de-fra-1 | Sweden:se-sto-1"},
      {"de", "Deutschland:de-fra-1 | Österreich:at-vie-1 | Schweden:se-sto-1"},
      {"ar", "السويد:se-sto-1 | ألمانيا:de-fra-1 | النمسا:at-vie-1"},
  };
  for (const auto& o : orders) {
    testing::ScopedLanguage language(QString::fromLatin1(o.language));
    EXPECT_EQ(
        shape(location_picker::countryGroups(three, {}, QLocale(QString::fromLatin1(o.language))))
            .toStdString(),
        o.order)
        << o.language;
  }
}

TEST(LocationPicker, TitlesNumberOnlyCitiesWithSeveralRelays) {
  const auto all = directory();
  const QLocale locale = QLocale::c();
  struct Row {
    const char* id;
    const char* title;
  };
  // Frankfurt and Stockholm have two relays each and get numbers. Berlin has one, so the 7 of
  // "de-ber-7" is left out.
  for (const Row& r : {Row{"de-fra-2", "Frankfurt 2"}, Row{"se-sto-10", "Stockholm 10"},
                       Row{"de-ber-7", "Berlin"}, Row{"se-got-1", "GOT"}})
    EXPECT_EQ(location_picker::displayName(RelayInfo(r.id), all, locale), r.title) << r.id;
}

TEST(LocationPicker, FavoritesAndRecentsRowsHideUnknownIdsAndFavoritesWinOverRecents) {
  const auto all = directory();
  // "gone-1" names no relay and drops out, while the other two keep the order they were given in,
  // not the directory's.
  EXPECT_EQ(location_picker::favoriteRows({"us-nyc-1", "gone-1", "se-sto-2"}, all),
            QStringList({"us-nyc-1", "se-sto-2"}));
  // Two ids drop out for different reasons: "se-sto-2" is a favourite and "gone-1" is unknown.
  EXPECT_EQ(location_picker::recentRows({"se-sto-2", "gone-1", "de-fra-1"}, {"se-sto-2"}, all),
            QStringList({"de-fra-1"}));
}

TEST(LocationPicker, GroupBestMeasurementIsTheFirstOfEqualLatencies) {
  // Searching for the country yields one section with its relays already sorted by id, and that
  // order decides ties. The assertion stops the test before groups[0] could be read from an empty
  // result.
  const auto groups = location_picker::countryGroups(directory(), "sweden", QLocale::c());
  ASSERT_EQ(groups.size(), 1u);  // se-got-1, se-sto-10, se-sto-2
  struct Row {
    std::map<QString, RelayMetrics> metrics;
    std::optional<QString> best;
  };
  // At 40 against 40, se-sto-10 wins because it precedes se-sto-2 in the section. In the second
  // row 39 beats 40, and se-got-1, though first in the section, is passed over for having no
  // latency.
  const Row rows[] = {
      {{{"se-sto-2", {40}}, {"se-sto-10", {40}}}, "se-sto-10"},
      {{{"se-sto-2", {39}}, {"se-sto-10", {40}}, {"se-got-1", {std::nullopt}}}, "se-sto-2"},
      {{{"se-got-1", {std::nullopt}}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(location_picker::bestMeasured(groups[0], r.metrics), r.best);
}

}  // namespace
}  // namespace veskar
