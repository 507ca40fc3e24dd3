// Site addresses over the service's language table.
#include "app/settings/site_links.h"

#include <QLocale>
#include <QStringList>

#include "app/home/site_language.h"

namespace veskar {

// Builds page addresses by turning a localization identifier into a path segment and placing it
// between host and page; siteLanguage chooses the language, and the shorter calls fill in the
// preferred one.
QString sitePathLanguage(const std::optional<QString>& language) {
  if (!language) return {};
  const QString key = siteLanguage(*language);
  return key == QLatin1String("en") ? QString() : key.toLower();
}

QUrl siteURL(const QString& page, const std::optional<QString>& language) {
  const QString segment = sitePathLanguage(language);
  // An empty segment drops its slash too: "privacy" stays as it is, while "ru" and "terms" give
  // "ru/terms".
  const QString tail = segment.isEmpty() ? page : segment + u'/' + page;
  return QUrl(QStringLiteral("https://") + QLatin1String(kSiteHost) + u'/' + tail);
}

QUrl siteURL(const QString& page) {
  return siteURL(page, preferredLocalization());
}

QUrl privacyPolicyURL() {
  return siteURL(QStringLiteral("privacy"));
}
QUrl termsOfUseURL() {
  return siteURL(QStringLiteral("terms"));
}

std::optional<QString> preferredLocalization() {
  const QStringList languages = QLocale().uiLanguages();
  if (languages.isEmpty()) return std::nullopt;
  return languages.first();
}

}  // namespace veskar
