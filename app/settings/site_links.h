// Addresses of the service's web pages, with the language segment of the language the
// application is shown in (English pages have none).
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace veskar {

// The web site's host: the site base is "https://" + host + "/".
inline constexpr char kSiteHost[] = "veskar.net";

// The site's path segment for a localization identifier: empty for English, for no language
// and for every language without pages of its own.
QString sitePathLanguage(const std::optional<QString>& language);

// The page ("privacy", "terms", "account") in the given language.
QUrl siteURL(const QString& page, const std::optional<QString>& language);
// The page in the application's first preferred language.
QUrl siteURL(const QString& page);

QUrl privacyPolicyURL();
QUrl termsOfUseURL();

// The application's first preferred localization, nothing when it has none.
std::optional<QString> preferredLocalization();

}  // namespace veskar
