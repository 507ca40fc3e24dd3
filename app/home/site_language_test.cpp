/*
 * Checks the choice of site language, first for given identifiers and then for the running
 * application. The first test calls the function directly; the second sets the shown language for
 * the length of each row and calls the overload without arguments.
 */
#include "app/home/site_language.h"

#include <gtest/gtest.h>

#include "app/testing/scoped_language.h"

namespace veskar {
namespace {

TEST(SiteLanguage, ForIdentifier) {
  struct Row {
    const char* identifier;
    const char* want;
  };
  // The rows mix underscores with hyphens and upper with lower case, and include identifiers with
  // no usable language, which must end in English.
  const Row rows[] = {
      {"en-US", "en"},        {"zh_TW", "zh-Hant"}, {"zh-Hant-HK", "zh-Hant"},
      {"zh-Hant", "zh-Hant"}, {"zh-CN", "zh-Hans"}, {"zh", "zh-Hans"},
      {"zh-mo", "zh-Hant"},   {"pt-PT", "pt-BR"},   {"PT", "pt-BR"},
      {"pt_BR", "pt-BR"},     {"es-419", "es"},     {"de-DE", "en"},
      {"Base", "en"},         {"", "en"},           {"--", "en"},
      {"JA_jp", "ja"},        {"ar", "ar"},         {"fr-CA", "fr"},
      {"ZH-HANS", "zh-Hans"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(siteLanguage(QString::fromUtf8(r.identifier)).toStdString(), r.want) << r.identifier;
  }
}

// The language the window is shown in, not the system's: a French system whose window is
// English asks for English e-mails.
TEST(SiteLanguage, OfTheRunningApplicationIsTheLanguageItIsShownIn) {
  const struct {
    const char* shown;
    const char* system;
    const char* site;
  } rows[] = {{"ar", "de_DE", "ar"}, {"de", "de_DE", "en"}, {"en", "fr_FR", "en"}};
  for (const auto& r : rows) {
    // Lives for one pass of the loop, so each row sets its own language. In the row "en" with
    // "fr_FR", following the system would give fr.
    testing::ScopedLanguage language(QString::fromLatin1(r.shown),
                                     QLocale(QString::fromLatin1(r.system)));
    EXPECT_EQ(siteLanguage().toStdString(), r.site) << r.shown;
  }
}

}  // namespace
}  // namespace veskar
