// Dates as the application's language writes them: an ICU skeleton ("MMMd": month and day) turned
// into that language's pattern, so German reads "3. Feb." where English reads "Feb 3".
#pragma once

#include <QDate>
#include <QString>

namespace veskar::i18n {

// `date` in the fields of `skeleton` (ICU skeleton letters: "EEEE" weekday, "MMMM"/"MMM" month,
// "d" day), in the order and words of `language`; empty for an invalid date.
QString dateText(const QDate& date, const QString& skeleton, const QString& language);
// The same in the application's language.
QString dateText(const QDate& date, const QString& skeleton);

}  // namespace veskar::i18n
