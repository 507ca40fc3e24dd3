// The picker's rows from sample relays, preferences and measurements: sections, titles,
// subtitles, checkmarks, badges and the empty texts.
#include "app/locations_ui/picker_rows.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace veskar::picker_rows {
namespace {

// Builds picker inputs over seven fixed relay ids, runs them through rows() and compares the
// outcome as one printed line per row. Each test takes a fresh Inputs, changes the fields it is
// about, such as favorites, query or metrics, and then calls rows(). lines() flattens the returned
// rows, so one comparison covers order, texts and marks together. Badges and flags are not
// printed, so tests that need them read the Row fields. Country names come from a small local
// table that returns the code itself when it has no entry.
QString country(const QString& code) {
  static const std::map<QString, QString> names = {
      {"SE", "Sweden"}, {"DE", "Germany"}, {"SG", "Singapore"}, {"US", "United States"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

// The relays are deliberately not in display order: Sweden comes first here, while the expected
// rows start with Germany. The fixed English locale keeps the results independent of the machine
// running the tests.
Inputs sample() {
  Inputs in;
  for (const char* id :
       {"se-sto-2", "se-sto-10", "de-fra-1", "de-fra-2", "de-ber-1", "sg-sgp-1", "us-nyc-1"})
    in.relays.emplace_back(QString::fromLatin1(id));
  in.current = "de-fra-2";
  in.locale = QLocale(QLocale::English);
  in.countryName = country;
  return in;
}

// One line per row: kind, id, title, subtitle and the marks that matter.
std::vector<std::string> lines(const std::vector<Row>& rows) {
  // Indexed by the numeric value of Kind, so the order here has to match the enum and a new kind
  // needs its own entry.
  static const char* const kinds[] = {"fastest", "footer", "section", "relay", "country"};
  QStringList out;
  for (const Row& r : rows) {
    // Footers are left out of the printed lines, so positions such as manual[0] or begin() + 2
    // count only the other rows.
    if (r.kind == Kind::footer) continue;
    QString line = QString::fromLatin1(kinds[static_cast<int>(r.kind)]);
    if (!r.id.isEmpty()) line += " " + r.id;
    line += " '" + r.title + "'";
    if (!r.subtitle.isEmpty()) line += " '" + r.subtitle + "'";
    if (r.nested) line += " nested";
    if (r.favorite) line += " star";
    if (r.selected) line += " check";
    if (r.containsCurrent) line += " holds-current";
    if (r.kind == Kind::country) line += r.expanded ? " open" : " closed";
    out << line;
  }
  std::vector<std::string> printable;
  for (const QString& line : out) printable.push_back(line.toStdString());
  return printable;
}

// Countries are ordered by name, and one with a single relay becomes a plain relay row instead of
// a group. In automatic mode de-fra-2 is still the current relay, yet Germany carries no mark for
// it.
TEST(PickerRows, AutomaticChecksOnlyFastestAndManualMarksTheCurrentRelay) {
  Inputs in = sample();
  in.automatic = true;
  EXPECT_EQ(lines(rows(in)), (std::vector<std::string>{
                                 "fastest 'Fastest Location' 'Chosen automatically when you "
                                 "connect' check",
                                 "section 'All Locations'",
                                 "country DE 'Germany' '2 cities · 3 servers' closed",
                                 "relay sg-sgp-1 'Singapore'",
                                 "country SE 'Sweden' 'Stockholm · 2 servers' closed",
                                 "relay us-nyc-1 'United States' 'New York'",
                             }));

  in.automatic = false;
  in.expanded = {"DE"};
  const auto manual = lines(rows(in));
  EXPECT_EQ(manual[0], "fastest 'Fastest Location' 'Chosen automatically when you connect'");
  // Skips the fastest row and the section title, then takes Germany's header and its three relays.
  // Berlin has one relay and so no number, while Frankfurt has two and shows 1 and 2.
  EXPECT_EQ(std::vector<std::string>(manual.begin() + 2, manual.begin() + 6),
            (std::vector<std::string>{
                "country DE 'Germany' '2 cities · 3 servers' holds-current open",
                "relay de-ber-1 'Berlin' nested",
                "relay de-fra-1 'Frankfurt 1' nested",
                "relay de-fra-2 'Frankfurt 2' nested check",
            }));
}

// Ids without a relay (gone-1, gone-2) are dropped, and se-sto-10 is missing from Recents because
// it is already a favorite. Favorites keep the order in which they were given.
TEST(PickerRows, FavouritesAndRecentsListKnownRelaysOnce) {
  Inputs in = sample();
  in.favorites = {"us-nyc-1", "gone-1", "se-sto-10"};
  in.recents = {"se-sto-10", "de-ber-1", "gone-2"};
  const auto all = lines(rows(in));
  // Six lines after the fastest row, ending with the title of All Locations; the rows below that
  // title are not compared here.
  const std::vector<std::string> got(all.begin() + 1, all.begin() + 7);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "section 'Favorites'",
                     "relay us-nyc-1 'New York' 'United States' star",
                     "relay se-sto-10 'Stockholm 10' 'Sweden' star",
                     "section 'Recents'",
                     "relay de-ber-1 'Berlin' 'Germany'",
                     "section 'All Locations'",
                 }));
  for (const Row& r : rows(in)) {
    if (r.kind == Kind::relay && r.id == "us-nyc-1") {
      EXPECT_EQ(r.flag, RelayInfo("us").flag());
    }
  }
}

// Searching replaces the fastest row and the Favorites section with Results, though the star stays
// on the relay. Germany has three servers in two cities, but only the two in Frankfurt match, so
// the subtitle counts 2.
TEST(PickerRows, SearchOpensMatchingCountriesAndCountsOnlyMatches) {
  Inputs in = sample();
  in.favorites = {"de-fra-1"};
  in.query = " \tfra ";
  EXPECT_EQ(lines(rows(in)), (std::vector<std::string>{
                                 "section 'Results'",
                                 "country DE 'Germany' 'Frankfurt · 2 servers' open",
                                 "relay de-fra-1 'Frankfurt 1' nested star",
                                 "relay de-fra-2 'Frankfurt 2' nested",
                             }));
  EXPECT_EQ(emptyText(in), "");

  in.query = "   ";  // blank: not a search, remembered groups stay as they were
  in.expanded = {"SE"};
  const auto blank = lines(rows(in));
  // Looks for each line anywhere in the result, so this part checks which groups are open and not
  // where they stand.
  for (const char* line :
       {"section 'All Locations'", "country SE 'Sweden' 'Stockholm · 2 servers' open",
        "country DE 'Germany' '2 cities · 3 servers' closed"})
    EXPECT_NE(std::find(blank.begin(), blank.end(), line), blank.end()) << line;

  // Without a match the section title remains as the only row, and the message comes from
  // emptyText() instead of a row.
  in.query = "atlantis";
  EXPECT_EQ(lines(rows(in)), std::vector<std::string>{"section 'Results'"});
  EXPECT_EQ(emptyText(in), "No Results");
}

TEST(PickerRows, NoRelaysShowsOnlyTheEmptyAllLocations) {
  Inputs in;
  in.favorites = {"se-sto-2"};
  EXPECT_EQ(lines(rows(in)), std::vector<std::string>{"section 'All Locations'"});
  EXPECT_EQ(emptyText(in), "No Locations Available");
}

TEST(PickerRows, FastestSubtitleAndBadges) {
  struct Case {
    const char* name;
    std::optional<QString> fastest;
    bool measuring;
    QString subtitle;
  };
  const Case cases[] = {
      {"measured", QString("se-sto-10"), true, RelayInfo("se").flag() + " Stockholm 10, Sweden"},
      {"measuring", std::nullopt, true, "Measuring…"},
      {"nothing yet", std::nullopt, false, "Chosen automatically when you connect"},
  };
  for (const Case& c : cases) {
    Inputs in = sample();
    // The measurement is present in all three cases, so whether a badge appears depends on fastest
    // alone.
    in.metrics = {{"se-sto-10", {30}}};
    in.fastest = c.fastest;
    in.measuring = c.measuring;
    const Row first = rows(in).front();
    EXPECT_EQ(first.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(first.badge.has_value(), c.fastest.has_value()) << c.name;
  }

  // A country's badge: its lowest latency; relays without an
  // entry show none, a relay measured without result shows the dash form.
  Inputs in = sample();
  // Both groups are opened so that their relays get rows of their own, whose badges can be read
  // below.
  in.expanded = {"DE", "SE"};
  in.metrics = {{"se-sto-2", {40}}, {"se-sto-10", {40}}, {"de-fra-1", {}}, {"de-ber-1", {90}}};
  std::map<QString, std::optional<RelayMetrics>> badges;
  for (const Row& r : rows(in)) badges[r.id] = r.badge;
  EXPECT_EQ(badges["SE"], RelayMetrics{40});
  // Of Germany's relays, de-fra-1 has no result and de-fra-2 no entry, which leaves Berlin's 90 as
  // the lowest.
  EXPECT_EQ(badges["DE"], RelayMetrics{90});
  EXPECT_EQ(badges["de-fra-1"], RelayMetrics{});
  EXPECT_EQ(badges["de-fra-2"], std::nullopt);
}

}  // namespace
}  // namespace veskar::picker_rows
