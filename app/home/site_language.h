// The language the account service writes its e-mails in: one of the service's site languages,
// chosen from the application's preferred localization.
#pragma once

#include <QString>
#include <array>
#include <string_view>

namespace veskar {

// The site languages the service supports, in its order.
inline constexpr std::array<std::string_view, 10> kSiteLanguages = {
    "en", "zh-Hans", "zh-Hant", "es", "pt-BR", "ru", "ar", "hi", "ja", "fr"};

// The site language for a language or locale identifier ("zh_TW", "pt-PT", "Base" ...).
QString siteLanguage(const QString& identifier);
// The site language of the running application: that of the language it is shown in.
QString siteLanguage();

}  // namespace veskar
