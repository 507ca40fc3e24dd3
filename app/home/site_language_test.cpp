#include "app/home/site_language.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veskar {
namespace {

TEST(SiteLanguage, ForIdentifier) {
  struct Row {
    const char* identifier;
    const char* want;
  };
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

TEST(SiteLanguage, OfTheRunningApplicationIsSupported) {
  const std::string lang = siteLanguage().toStdString();
  EXPECT_NE(std::find(kSiteLanguages.begin(), kSiteLanguages.end(), lang), kSiteLanguages.end())
      << lang;
}

}  // namespace
}  // namespace veskar
