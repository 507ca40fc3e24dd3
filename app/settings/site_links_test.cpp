// Site addresses: the language segment rules and the page URLs.
#include "app/settings/site_links.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

// Pins the mapping from localization identifiers to path segments, then the complete addresses
// built from it.
TEST(SiteLinks, LanguageSegment) {
  struct Row {
    std::optional<QString> language;
    const char* segment;
  };
  // Case and the "-" or "_" separator don't matter, and a language without pages, such as "de",
  // gives an empty segment like English. For Chinese the region outweighs the script: "zh-Hans-HK"
  // gives "zh-hant". Plain "zh" is simplified, and "pt-PT" shares the Brazilian pages.
  const Row rows[] = {
      {std::nullopt, ""},
      {"en", ""},
      {"en-GB", ""},
      {"de", ""},
      {"", ""},
      {"-_-", ""},
      {"-_", ""},
      {"fr", "fr"},
      {"FR", "fr"},
      {"fr-CA", "fr"},
      {"fr_CA", "fr"},
      {"zh-Hans", "zh-hans"},
      {"zh_TW", "zh-hant"},
      {"zh-HK", "zh-hant"},
      {"zh-MO", "zh-hant"},
      {"zh-Hant-TW", "zh-hant"},
      {"zh-CN", "zh-hans"},
      {"zh", "zh-hans"},
      {"zh-Hans-HK", "zh-hant"},
      {"pt-PT", "pt-br"},
      {"pt", "pt-br"},
      {"pt_BR", "pt-br"},
      {"es-419", "es"},
      {"ja-JP", "ja"},
      {"ar", "ar"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sitePathLanguage(row.language), QString::fromLatin1(row.segment))
        << row.language.value_or("(none)").toStdString();
  }
}

TEST(SiteLinks, PageAddresses) {
  EXPECT_EQ(siteURL("privacy", std::nullopt), QUrl("https://veskar.net/privacy"));
  EXPECT_EQ(siteURL("terms", "ru"), QUrl("https://veskar.net/ru/terms"));
  EXPECT_EQ(siteURL("account", "zh_TW"), QUrl("https://veskar.net/zh-hant/account"));
}

}  // namespace
}  // namespace veskar
