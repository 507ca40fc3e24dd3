// The byte formatter's table of outputs, the clamp of unsigned counters and the rate text.
#include "app/usage/byte_count_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/testing/scoped_language.h"

namespace veskar::byte_count_format {
namespace {

// Compares the finished strings of bytes, amount and rate, so rounding, choice of unit, number
// format and plural form are tested together. The rows sit on the edges of the rules: 999,499
// stays 999 KB, while 999,500 rounds to 1000 KB and so moves on to 1 MB. The tests that set no
// language expect English texts.
TEST(ByteCountFormat, Table) {
  const struct {
    std::int64_t count;
    const char* text;
  } cases[] = {
      {-5, "0 bytes"},
      {0, "0 bytes"},
      {1, "1 byte"},
      {7, "7 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'250'000, "1.3 MB"},
      {12'000'000, "12 MB"},
      {999'960'000, "1 GB"},
      {1'234'567'890, "1.23 GB"},
      {5'000'000'000'000, "5 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.count), c.text) << c.count;
}

TEST(ByteCountFormat, NumbersUnitsAndPluralsOfTheApplicationsLanguage) {
  const struct {
    const char* language;
    std::int64_t count;
    const char* text;
  } cases[] = {
      {"de", 4'610'000'000, "4,61 GB"},
      {"de", 1, "1 Byte"},
      {"de", 0, "0 Byte"},
      {"de", 1'250'000, "1,3 MB"},
      {"ar", 4'610'000'000, "٤٫٦١ غيغابايت"},
      {"ar", 2, "بايتان"},
  };
  // The language object lives for one pass of the loop, so each row is formatted in its own
  // language.
  for (const auto& c : cases) {
    testing::ScopedLanguage language(QString::fromLatin1(c.language));
    EXPECT_EQ(bytes(c.count), QString::fromUtf8(c.text)) << c.language << " " << c.count;
  }
  testing::ScopedLanguage german(QStringLiteral("de"));
  EXPECT_EQ(rate(1000.0), QStringLiteral("1 KB/s"));
}

TEST(ByteCountFormat, UnsignedCountersBeyondTheSignedRangeShowTheLargest) {
  // Without the clamp the cast to a signed count would turn negative and show "0 bytes".
  EXPECT_EQ(amount(std::numeric_limits<std::uint64_t>::max()), "9.22 EB");
  // 2,147,483,648 in hundredths of a GB is 214.7, rounded to 215.
  EXPECT_EQ(amount(1u << 31), "2.15 GB");
}

TEST(ByteCountFormat, RateText) {
  const struct {
    double rate;
    const char* text;
  } cases[] = {
      {1000.0, "1 KB/s"},          {999.9, "999 bytes/s"},
      {0.5, "0 bytes/s"},          {-3, "0 bytes/s"},
      {std::nan(""), "0 bytes/s"}, {std::numeric_limits<double>::infinity(), "0 bytes/s"},
      {1e30, "9.22 EB/s"},
  };
  // 999.9 is truncated, not rounded, so it stays below 1 KB; infinity reads as zero, while the
  // finite 1e30 is clamped to the largest count.
  for (const auto& c : cases) EXPECT_EQ(rate(c.rate), c.text) << c.rate;
}

}  // namespace
}  // namespace veskar::byte_count_format
