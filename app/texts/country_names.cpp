// Region names through icu::LocaleDisplayNames, one instance per language kept for the process.
#include "app/texts/country_names.h"

#include <map>
#include <memory>
#include <mutex>

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace veskar::i18n {
namespace {

const icu::LocaleDisplayNames* namesIn(const QString& language) {
  static std::mutex mutex;
  static std::map<QString, std::unique_ptr<icu::LocaleDisplayNames>> byLanguage;
  const std::lock_guard lock(mutex);
  auto& names = byLanguage[language];
  if (!names) {
    // Without substitution an unknown code gives no name instead of the code.
    UDisplayContext contexts[] = {UDISPCTX_NO_SUBSTITUTE};
    const QByteArray tag = QString(language).replace(u'-', u'_').toLatin1();
    names.reset(icu::LocaleDisplayNames::createInstance(icu::Locale(tag.constData()), contexts, 1));
  }
  return names.get();
}

// Two capital letters outside the user-assigned codes (AA, QM-QZ, XA-XZ, ZZ), which ICU names
// "Unknown Region" and the like: a relay there is shown by its code.
bool isRegionCode(const QString& code) {
  if (code.size() != 2) return false;
  for (QChar c : code) {
    if (c < u'A' || c > u'Z') return false;
  }
  const char16_t first = code[0].unicode();
  const char16_t second = code[1].unicode();
  const bool userAssigned =
      code == u"AA" || code == u"ZZ" || first == u'X' || (first == u'Q' && second >= u'M');
  return !userAssigned;
}

}  // namespace

QString countryName(const QString& code, const QString& language) {
  if (!isRegionCode(code)) return {};
  const icu::LocaleDisplayNames* names = namesIn(language);
  if (names == nullptr) return {};
  icu::UnicodeString name;
  names->regionDisplayName(code.toLatin1().constData(), name);
  if (name.isBogus() || name.isEmpty()) return {};
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(name.getBuffer()), name.length());
}

}  // namespace veskar::i18n
