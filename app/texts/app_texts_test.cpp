// The application's language: its tables' texts and plural forms, its numbers, its country names
// and its dates.
#include "app/texts/app_texts.h"

#include <gtest/gtest.h>

#include "app/testing/scoped_language.h"
#include "app/texts/country_names.h"
#include "app/texts/date_texts.h"

namespace veskar::i18n {
namespace {

using testing::ScopedLanguage;

// Texts are read through the overload without a table name, so these rows cover "Localizable"
// alone.
TEST(AppTexts, TextsPluralFormsAndNumbersOfTheLanguage) {
  struct Case {
    const char* language;
    const char* key;
    QVariantList args;
    const char* expected;
  };
  // Arabic has a form of its own for two, which carries no digit, while 5 and 11 take different
  // plural forms and are written in Arabic digits. The 1200 rows check the grouping sign, a comma
  // in English and a point in German.
  const Case cases[] = {
      {"en", "%lld cities", {1}, "1 city"},
      {"en", "%lld cities", {2}, "2 cities"},
      {"en", "%lld of %lld devices", {1, 5}, "1 of 5 devices"},
      {"en", "%lld servers", {1200}, "1,200 servers"},
      {"de", "%lld cities", {1}, "1 Stadt"},
      {"de", "%lld cities", {3}, "3 Städte"},
      // The noun follows the last count.
      {"de", "%lld of %lld devices", {2, 1}, "2 von 1 Gerät"},
      {"de", "%lld servers", {1200}, "1.200 Server"},
      {"de", "Stockholm", {}, "Stockholm"},
      {"de", "Singapore", {}, "Singapur"},
      {"ar", "%lld cities", {2}, "مدينتان"},
      {"ar", "%lld cities", {5}, "٥ مدن"},
      {"ar", "%lld cities", {11}, "١١ مدينة"},
      // Not in a table: the key is the English text.
      {"de", "Not in any table %@", {QStringLiteral("x")}, "Not in any table x"},
  };
  for (const Case& c : cases) {
    // Lives for one row: its destructor loads English again before the next row's language is set,
    // so no row depends on the one before.
    ScopedLanguage language(QString::fromLatin1(c.language));
    EXPECT_EQ(AppTexts::instance().text(QString::fromUtf8(c.key), c.args),
              QString::fromUtf8(c.expected))
        << c.language << " " << c.key;
  }
}

TEST(AppTexts, NumbersFollowTheSystemsRegionOnlyInItsLanguage) {
  {
    // The block ends this language before the next one is loaded; its destructor would otherwise
    // put English back only at the end of the test.
    ScopedLanguage language(QStringLiteral("de"), QLocale(QStringLiteral("de_CH")));
    EXPECT_EQ(AppTexts::instance().locale().name(), QStringLiteral("de_CH"));
  }
  // French doesn't match German, so the system's region is dropped and the locale comes from "de"
  // alone, which Qt completes to de_DE.
  ScopedLanguage language(QStringLiteral("de"), QLocale(QStringLiteral("fr_FR")));
  EXPECT_EQ(AppTexts::instance().locale().name(), QStringLiteral("de_DE"));
}

TEST(CountryNames, NamesFromTheLocaleData) {
  struct Case {
    const char* code;
    const char* language;
    const char* expected;
  };
  // XX, ZZ and QM have the right shape but are user-assigned codes, which countryName refuses
  // before asking ICU. "se", the empty code and "SWE" already fail the test for two capital
  // letters.
  const Case cases[] = {
      {"SE", "de", "Schweden"},
      {"SE", "ar", "السويد"},
      {"SE", "en", "Sweden"},
      {"FR", "de", "Frankreich"},
      {"GB", "de", "Vereinigtes Königreich"},
      // No region of that code, or no code at all: no name.
      {"XX", "de", ""},
      {"ZZ", "de", ""},
      {"QM", "en", ""},
      {"se", "de", ""},
      {"", "de", ""},
      {"SWE", "de", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countryName(QString::fromLatin1(c.code), QString::fromLatin1(c.language)),
              QString::fromUtf8(c.expected))
        << c.code << " " << c.language;
  }
}

// The skeleton says which fields to show, not their order: "MMMd" puts the month first in English
// and the day first in German.
TEST(DateTexts, EachLanguageOrdersTheDaysFields) {
  const QDate day(2026, 2, 3);
  struct Case {
    const char* skeleton;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {"MMMd", "en", "Feb 3"},       {"MMMd", "de", "3. Feb."},
      {"MMMMd", "de", "3. Februar"}, {"EEEEMMMd", "de", "Dienstag, 3. Feb."},
      {"MMMMd", "ar", "٣ فبراير"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dateText(day, QString::fromLatin1(c.skeleton), QString::fromLatin1(c.language)),
              QString::fromUtf8(c.expected))
        << c.skeleton << " " << c.language;
  }
  // An invalid date gives an empty text.
  EXPECT_EQ(dateText(QDate(), QStringLiteral("MMMd"), QStringLiteral("de")), QString());
}

}  // namespace
}  // namespace veskar::i18n
