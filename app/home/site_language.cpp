// Site language selection.
#include "app/home/site_language.h"

#include <QStringList>

#include "app/texts/app_texts.h"

namespace veskar {
namespace {

// Region and script markers that select traditional Chinese.
constexpr std::array<std::string_view, 4> kTraditionalChineseMarkers = {"HANT", "TW", "HK", "MO"};

// An exact, case-sensitive match: "pt-BR" passes, "PT-br" does not.
bool isSupported(const QString& tag) {
  for (std::string_view lang : kSiteLanguages) {
    if (tag == QLatin1String(lang.data(), static_cast<qsizetype>(lang.size()))) return true;
  }
  return false;
}

}  // namespace

QString siteLanguage(const QString& identifier) {
  QString s = identifier;
  s.replace(u'_', u'-');
  if (isSupported(s)) return s;
  const QStringList pieces = s.split(u'-', Qt::SkipEmptyParts);
  // Identifiers such as "" or "--" leave no pieces, and first() below needs at least one.
  if (pieces.isEmpty()) return "en";
  const QString lang = pieces.first().toLower();
  if (lang == "zh") {
    // Any later piece may decide, so both "zh-TW" and "zh-Hant-HK" give zh-Hant; without a marker
    // the answer is zh-Hans.
    for (qsizetype i = 1; i < pieces.size(); ++i) {
      const QString marker = pieces[i].toUpper();
      for (std::string_view m : kTraditionalChineseMarkers) {
        if (marker == QLatin1String(m.data(), static_cast<qsizetype>(m.size()))) return "zh-Hant";
      }
    }
    return "zh-Hans";
  }
  // Bare "pt" is not in the list, so without this line "pt-PT" would fall through to English.
  if (lang == "pt") return "pt-BR";
  if (isSupported(lang)) return lang;
  return "en";
}

QString siteLanguage() {
  return siteLanguage(i18n::AppTexts::instance().language());
}

}  // namespace veskar
