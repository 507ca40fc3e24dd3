/*
 * Covers the latency badge through a table of boundary values, and the location list through
 * relays built from bare ids. The ordering tests pass relays in mixed order to sections, then
 * check country names, relay ids and distinct cities. One of them supplies its own German names,
 * so it depends on the collation alone and not on the application's language.
 */
#include "app/home/location_rules.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <map>

namespace veskar {
namespace {

TEST(LatencyBadge, ThresholdsAndUnmeasured) {
  using latency_badge::Tint;
  struct Row {
    std::optional<std::int64_t> ms;
    double bars;
    Tint tint;
    const char* text;
  };
  // Values sit on both sides of each threshold, 79 and 80, then 159 and 160, so moving a bound by
  // one fails a row. The 0 row keeps a real zero apart from the unmeasured case.
  const Row rows[] = {
      {0, 1.0, Tint::green, "0 ms"},           {79, 1.0, Tint::green, "79 ms"},
      {80, 0.66, Tint::yellow, "80 ms"},       {159, 0.66, Tint::yellow, "159 ms"},
      {160, 0.33, Tint::orange, "160 ms"},     {3000, 0.33, Tint::orange, "3,000 ms"},
      {std::nullopt, 0, Tint::none, "\u2014"},
  };
  for (const Row& r : rows) {
    const auto look = latency_badge::look(r.ms);
    const std::string label = r.ms ? std::to_string(*r.ms) : "none";
    // Exact comparison of doubles works here because the code assigns the same literals and does
    // no arithmetic on them.
    EXPECT_EQ(look.barsValue, r.bars) << label;
    EXPECT_EQ(look.tint, r.tint) << label;
    EXPECT_EQ(look.latencyText.toStdString(), r.text) << label;
    // The source is expected with its placeholder still in it, unlike latencyText, which already
    // contains the number.
    EXPECT_EQ(look.accessibilitySource.toStdString(),
              r.ms ? "%lld milliseconds" : "Latency unavailable")
        << label;
  }
}

std::vector<RelayInfo> relays(std::initializer_list<const char*> ids) {
  std::vector<RelayInfo> out;
  for (const char* id : ids) out.emplace_back(QString::fromUtf8(id));
  return out;
}

QStringList ids(const location_order::CountrySection& section) {
  QStringList out;
  for (const RelayInfo& relay : section.relays) out << relay.id;
  return out;
}

TEST(LocationOrder, RelaysByPlainStringOrderWithinTheirCountry) {
  // The two countries alternate in the input, so grouping must collect relays that are not
  // adjacent. "se-sto-10" precedes "se-sto-2" because "1" sorts before "2"; the numbers are not
  // compared as numbers.
  const auto result = location_order::sections(
      relays({"se-sto-2", "us-nyc-1", "se-sto-10", "se-got-1", "us-lax-3"}), QLocale::c());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].countryCode, "SE");
  EXPECT_EQ(result[0].name, "Sweden");
  EXPECT_EQ(ids(result[0]), QStringList({"se-got-1", "se-sto-10", "se-sto-2"}));
  EXPECT_EQ(result[1].name, "United States");
  EXPECT_EQ(ids(result[1]), QStringList({"us-lax-3", "us-nyc-1"}));
  // Stockholm appears once although two relays are there.
  EXPECT_EQ(location_order::cities(result[0]), QStringList({"GOT", "Stockholm"}));
}

TEST(LocationOrder, CountriesByLocalizedNameInTheLocalesCollation) {
  // German names: a plain code-point sort would put "Ägypten" after "Zypern".
  const std::map<QString, QString> german = {{"EG", "Ägypten"},
                                             {"AL", "Albanien"},
                                             {"CY", "Zypern"},
                                             {"AT", "Österreich"},
                                             {"OM", "Oman"}};
  // The map's at() throws for a code it does not list, so each relay id used below needs an entry
  // under its country code in capitals.
  const auto name = [&german](const QString& code) { return german.at(code); };
  const auto result =
      location_order::sections(relays({"cy-x-1", "at-vie-1", "om-x-1", "al-x-1", "eg-x-1"}),
                               QLocale(QLocale::German, QLocale::Germany), name);
  QStringList names;
  for (const auto& section : result) names << section.name;
  // Collation treats "Ä" like "A", so "g" before "l" puts Ägypten ahead of Albanien, and "m"
  // before "s" puts Oman ahead of Österreich. By code point both umlaut names would follow Zypern.
  EXPECT_EQ(names, QStringList({"Ägypten", "Albanien", "Oman", "Österreich", "Zypern"}));
}

TEST(LocationOrder, UnknownCountryCodeNamesItself) {
  EXPECT_EQ(location_order::countryDisplayName("ZZ"), "ZZ");
  EXPECT_EQ(location_order::countryDisplayName("SE"), "Sweden");
  // The relay "zz-a-1" is passed first yet its section is expected second, so the order comes from
  // the names and not from the input.
  const auto result = location_order::sections(relays({"zz-a-1", "-"}), QLocale::c());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].name, "");
  EXPECT_EQ(result[1].name, "ZZ");
}

}  // namespace
}  // namespace veskar
