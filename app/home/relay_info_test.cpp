/*
 * Checks how a relay id is taken apart into country, city, number and flag. Each row builds a
 * RelayInfo and compares all four results, with irregular ids among the regular ones.
 */
#include "app/home/relay_info.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(RelayInfo, FromId) {
  struct Row {
    const char* id;
    const char* country;
    const char* city;
    std::optional<std::int64_t> number;
    const char* flag;
  };
  // The irregular rows cover missing pieces, doubled and trailing hyphens, an upper-case city
  // code, leading zeros, a number too large for 64 bits and a last piece that starts with a
  // letter.
  const Row rows[] = {
      {"se-sto-2", "SE", "Stockholm", 2, "\U0001F1F8\U0001F1EA"},
      {"us-xyz-1", "US", "XYZ", 1, "\U0001F1FA\U0001F1F8"},
      {"us", "US", "", std::nullopt, "\U0001F1FA\U0001F1F8"},
      {"", "", "", std::nullopt, ""},
      {"us-NYC-1", "US", "NYC", 1, "\U0001F1FA\U0001F1F8"},
      {"us--nyc-1-", "US", "New York", 1, "\U0001F1FA\U0001F1F8"},
      {"us-nyc-003", "US", "New York", 3, "\U0001F1FA\U0001F1F8"},
      {"us-nyc", "US", "New York", std::nullopt, "\U0001F1FA\U0001F1F8"},
      {"ch-zrh-99999999999999999999", "CH", "Zürich", std::nullopt, "\U0001F1E8\U0001F1ED"},
      {"br-sao-x1", "BR", "São Paulo", std::nullopt, "\U0001F1E7\U0001F1F7"},
  };
  for (const Row& r : rows) {
    const RelayInfo info(QString::fromUtf8(r.id));
    EXPECT_EQ(info.countryCode.toStdString(), r.country) << r.id;
    EXPECT_EQ(info.city.toStdString(), r.city) << r.id;
    EXPECT_EQ(info.number(), r.number) << r.id;
    EXPECT_EQ(info.flag().toStdString(), r.flag) << r.id;
  }
  EXPECT_EQ(RelayInfo("us--nyc-1-"), RelayInfo("us--nyc-1-"));
  // Equality includes the raw id, so two spellings with the same derived names still differ.
  EXPECT_NE(RelayInfo("us-nyc-1"), RelayInfo("us--nyc-1-")) << "ids differ";
}

}  // namespace
}  // namespace veskar
