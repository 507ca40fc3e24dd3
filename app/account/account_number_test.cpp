/*
 * Pins down the text rules for account numbers with tables of inputs and expected results.
 * normalizeAccountNumber is strict and refuses a text with anything unexpected in it, while
 * formatAccountNumberInput is lenient and drops it. groupAccountNumber only places spaces and
 * accepts any text. The last test ties them together by reading formatted numbers back.
 */
#include "app/account/account_number.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

// Only the plain space and the hyphen-minus pass as separators, in any number and place.
// Look-alikes such as the non-breaking space, the en dash and digits of other scripts refuse the
// text, even where 16 digits could be made out.
TEST(AccountNumber, Normalize) {
  struct Row {
    const char* name;
    QString text;
    std::optional<QString> want;
  };
  const QString d16 = "1234567890123456";
  const Row rows[] = {
      {"plain", d16, d16},
      {"groups with spaces", "1234 5678 9012 3456", d16},
      {"mixed hyphens and double spaces", "1234-5678  9012 - 3456", d16},
      {"leading and trailing space", " 1234567890123456 ", d16},
      {"hyphen between every two", "12-34-56-78-90-12-34-56", d16},
      {"fifteen digits", "123456789012345", std::nullopt},
      {"seventeen digits", "12345678901234567", std::nullopt},
      {"full stops", "1234.5678.9012.3456", std::nullopt},
      {"empty", "", std::nullopt},
      {"only separators", " - -  ", std::nullopt},
      {"trailing line feed", "1234567890123456\n", std::nullopt},
      {"tab", "1234\t5678901234 56", std::nullopt},
      {"non-breaking space", QString::fromUtf8("1234\u00a05678901234 56"), std::nullopt},
      {"en dash", QString::fromUtf8("1234\u20135678901234 56"), std::nullopt},
      {"letter", "1234a5678901234 56", std::nullopt},
      {"arabic-indic digit", QString::fromUtf8("123456789012345\u0666"), std::nullopt},
      {"full-width digit", QString::fromUtf8("123456789012345\uff16"), std::nullopt},
      {"digit with combining mark",
       QString::fromUtf8("123456789012345"
                         "6\u0301"),
       std::nullopt},
  };
  // Rows are reported by name, as several texts differ only in characters that are hard to see.
  for (const Row& r : rows) EXPECT_EQ(normalizeAccountNumber(r.text), r.want) << r.name;
}

// Grouping counts user-perceived characters: in the last row each accented e is two code units,
// yet the space comes after the fourth e and not after the second.
TEST(AccountNumber, Group) {
  struct Row {
    QString text;
    QString want;
  };
  const Row rows[] = {
      {"1234567890123456", "1234 5678 9012 3456"},
      {"12345", "1234 5"},
      {"1234", "1234"},
      {"12", "12"},
      {"", ""},
      {"ab  cdef", "ab   cdef"},  // groups whatever it is given, spaces included
      {QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301x"),
       QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301 x")},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(groupAccountNumber(r.text), r.want) << r.text.toStdString();
    // Matters most for lengths divisible by four, such as "1234", where a space after each full
    // group would be left at the end.
    EXPECT_FALSE(groupAccountNumber(r.text).endsWith(u' ')) << r.text.toStdString();
  }
}

// A trailing line feed, refused by normalizeAccountNumber, is merely dropped here. A 3 with a
// combining mark is dropped whole, so 1, 2, marked 3, 4 gives "124".
TEST(AccountNumber, FormatInput) {
  struct Row {
    QString text;
    QString want;
  };
  const Row rows[] = {
      {"1234-5678-9012-3456", "1234 5678 9012 3456"},
      {"12345", "1234 5"},
      {"123456789012345678", "1234 5678 9012 3456"},
      {"no digits", ""},
      {"1234567890123456\n", "1234 5678 9012 3456"},
      {"12\t34", "1234"},
      {QString::fromUtf8("12\u0666\uff163"), "123"},
      {QString::fromUtf8("12"
                         "3\u0301"
                         "4"),
       "124"},
      {"1234 5678 9012 3456", "1234 5678 9012 3456"},  // formatting is idempotent
  };
  for (const Row& r : rows)
    EXPECT_EQ(formatAccountNumberInput(r.text), r.want) << r.text.toStdString();
}

// A number must survive being shown and typed back, so the separator the formatters write has to
// stay among those that normalizing drops.
TEST(AccountNumber, NormalizeReadsWhatTheFormattersWrite) {
  const QString d16 = "9876543210987654";
  EXPECT_EQ(normalizeAccountNumber(groupAccountNumber(d16)), d16);
  EXPECT_EQ(normalizeAccountNumber(formatAccountNumberInput(d16)), d16);
}

}  // namespace
}  // namespace veskar
