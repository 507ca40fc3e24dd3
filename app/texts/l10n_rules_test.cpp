/*
 * Checks the text rules as pure functions, with no application object and no translation tables.
 * Most tests walk a table of inputs and expected results, and name the failing input in the
 * message. The expected number formats and plural categories come from the locale data of Qt and
 * ICU, so they also pin down how the rules use those libraries.
 */
#include "app/texts/l10n_rules.h"

#include <gtest/gtest.h>

namespace veskar::l10n_rules {
namespace {

TEST(L10nFormat, FillsPlaceholders) {
  struct Case {
    const char* pattern;
    QVariantList args;
    const char* expected;
  };
  // The locale is left at its default, the C locale, so these numbers carry no group separators.
  // The rows cover order, repetition, escapes, missing arguments and conversions that are left
  // alone.
  const Case cases[] = {
      {"%lld devices", {5}, "5 devices"},
      {"Connected to %@", {QStringLiteral("se-sto-2")}, "Connected to se-sto-2"},
      {"%@ of %lld", {QStringLiteral("a"), 3}, "a of 3"},
      {"%2$@ before %1$@", {QStringLiteral("one"), QStringLiteral("two")}, "two before one"},
      {"%1$lld and %1$lld", {7}, "7 and 7"},
      {"100%% sure", {}, "100% sure"},
      {"missing %@", {}, "missing %@"},
      {"%3$@ out of range", {QStringLiteral("x")}, "%3$@ out of range"},
      {"trailing %", {}, "trailing %"},
      {"%s is not ours", {QStringLiteral("x")}, "%s is not ours"},
      {"%d and %ld", {1, 2}, "1 and 2"},
      // An argument is never read as a pattern.
      {"%@ %@", {QStringLiteral("%@"), QStringLiteral("b")}, "%@ b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(QString::fromUtf8(c.pattern), c.args), QString::fromUtf8(c.expected))
        << c.pattern;
  }
}

TEST(L10nFormat, NumbersInTheLocalesDigitsAndThePluralCategoryOfTheLanguage) {
  // The argument's type decides how it is written, not the conversion: 2.5 fills a "%@" and still
  // gets the German decimal comma.
  EXPECT_EQ(format(QStringLiteral("%lld of %@"), {1234, 2.5}, QLocale(QStringLiteral("de"))),
            QStringLiteral("1.234 of 2,5"));
  EXPECT_EQ(format(QStringLiteral("%lld"), {7}, QLocale(QStringLiteral("ar"))),
            QStringLiteral("٧"));
  // Texts stay texts, even when they hold digits.
  EXPECT_EQ(format(QStringLiteral("%@"), {QStringLiteral("1234")}, QLocale(QStringLiteral("de"))),
            QStringLiteral("1234"));
  // The 5 wins over the 1 because it comes last; the leading text is ignored.
  EXPECT_EQ(plural_operand({QStringLiteral("x"), 1, 5}), 5.0);
  EXPECT_EQ(plural_operand({QStringLiteral("x")}), std::nullopt);
  struct Case {
    const char* language;
    double n;
    const char* category;
  };
  // Arabic uses all six categories. 3 is "few" (remainder 3 to 10 after division by 100), 11 is
  // "many" (11 to 99), and 100 leaves remainder 0 and falls to "other".
  const Case cases[] = {
      {"en", 1, "one"}, {"en", 0, "other"}, {"de-AT", 1, "one"}, {"ar", 0, "zero"},
      {"ar", 2, "two"}, {"ar", 3, "few"},   {"ar", 11, "many"},  {"ar", 100, "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plural_category(QString::fromLatin1(c.language), c.n),
              QString::fromLatin1(c.category))
        << c.language << " " << c.n;
  }
}

TEST(L10nLanguage, ChoosesTheFirstPreferredLanguageWithTexts) {
  const QStringList available = {"en", "de", "pt-BR", "ar"};
  struct Case {
    QStringList preferred;
    const char* expected;
  };
  // "pt-PT" matches neither "pt-BR" nor a bare "pt", so the choice moves on to "ar-EG" and its
  // base "ar". An empty list goes straight to "en".
  const Case cases[] = {
      {{"de-AT", "en"}, "de"}, {{"pt_BR"}, "pt-BR"}, {{"pt-PT", "ar-EG"}, "ar"},
      {{"fr-FR", "ja"}, "en"}, {{}, "en"},           {{"DE"}, "de"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_language(c.preferred, available), QString::fromLatin1(c.expected))
        << c.preferred.join(u',').toStdString();
  }
}

TEST(L10nLanguage, RightToLeftScripts) {
  for (const char* rtl : {"ar", "he", "fa", "ur", "ar-EG", "he_IL", "FA"}) {
    EXPECT_TRUE(is_right_to_left(QString::fromLatin1(rtl))) << rtl;
  }
  // "arn" and "hel" begin with the letters of a right-to-left code but are languages of their own:
  // the whole base is compared, not its start.
  for (const char* ltr : {"en", "de", "arn", "", "hel", "ja"}) {
    EXPECT_FALSE(is_right_to_left(QString::fromLatin1(ltr))) << ltr;
  }
}

}  // namespace
}  // namespace veskar::l10n_rules
