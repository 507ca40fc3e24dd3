// Calendar days through ICU's pattern generator and date format, in UTC: a day has no time zone.
#include "app/texts/date_texts.h"

#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "app/texts/app_texts.h"

namespace veskar::i18n {
namespace {

// Copies the text, so the result may outlive the QString. Both sides count UTF-16 units, so the
// size carries over.
icu::UnicodeString unicode(const QString& text) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()),
                            static_cast<int32_t>(text.size()));
}

}  // namespace

QString dateText(const QDate& date, const QString& skeleton, const QString& language) {
  if (!date.isValid()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // ICU separates language and region with an underscore: "de-CH" becomes "de_CH".
  const icu::Locale locale(QString(language).replace(u'-', u'_').toLatin1().constData());
  const std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  // Must come before the generator is used, since a failed createInstance leaves it null.
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString pattern = generator->getBestPattern(unicode(skeleton), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  // The format takes ownership of the zone. In the machine's own zone, noon UTC would already be
  // the next day at UTC+13. As an example of the value below, 2 January 1970 gives (1 * 86400 +
  // 43200) * 1000 = 129600000.
  format.adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
  // Noon of the day, in milliseconds since 1970.
  const double at =
      (static_cast<double>(date.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400.0 +
       43200.0) *
      1000.0;
  icu::UnicodeString out;
  format.format(at, out);
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(out.getBuffer()), out.length());
}

// Passes the locale's name, region included, so a de_CH system gets Swiss conventions.
QString dateText(const QDate& date, const QString& skeleton) {
  return dateText(date, skeleton, AppTexts::instance().locale().name());
}

}  // namespace veskar::i18n
