/*
 * Compares whole Texts values against a table of cases: an automatic choice with a measurement,
 * and a picked relay with two kinds of missing latency. Each row supplies the inputs, and one loop
 * runs them through texts with a local country lookup. Defaulted equality covers title, subtitle
 * and spoken label together, so a change to any of them fails the row.
 */
#include "app/home/location_card_rules.h"

#include <gtest/gtest.h>

namespace veskar::location_card {
namespace {

using home_rules::Text;

// Passed in place of the default lookup, so expected names do not depend on the application's
// language.
QString sweden(const QString& code) {
  return code == "SE" ? QStringLiteral("Sweden") : code;
}

TEST(LocationCardTest, TextsFollowFastestLocationAndTheMeasurement) {
  const RelayInfo stockholm("se-sto-1");
  const QString flag = stockholm.flag();
  const Text measured{"%lld milliseconds", {qlonglong(42)}};
  struct Row {
    const char* name;
    RelayInfo relay;
    bool automatic;
    std::optional<RelayMetrics> metrics;
    Texts texts;
  };
  const Row rows[] = {
      {"fastest, measured",
       stockholm,
       true,
       RelayMetrics{42},
       {{"Fastest Location", {}},
        {"%@ %@, %@", {flag, "Stockholm 1", "Sweden"}},
        {{"Location: Fastest, currently %@, %@", {"Stockholm 1", "Sweden"}}, measured}}},
      {"picked, never measured",
       stockholm,
       false,
       std::nullopt,
       {{"%@", {"Stockholm 1"}},
        {"%@", {"Sweden"}},
        {{"Location: %@, %@", {"Stockholm 1", "Sweden"}}}}},
      {"picked, no answer",
       stockholm,
       false,
       RelayMetrics{std::nullopt},
       {{"%@", {"Stockholm 1"}},
        {"%@", {"Sweden"}},
        {{"Location: %@, %@", {"Stockholm 1", "Sweden"}}}}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(texts(r.relay, "Stockholm 1", r.automatic, r.metrics, sweden), r.texts) << r.name;
}

}  // namespace
}  // namespace veskar::location_card
