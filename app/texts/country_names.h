// Country names from ICU's locale data: what a region code is called in a language.
#pragma once

#include <QString>

namespace veskar::i18n {

// The name of region `code` ("SE") in `language` ("de": "Schweden"); empty when the data has none.
QString countryName(const QString& code, const QString& language);

}  // namespace veskar::i18n
