// Placeholder filling, language choice and reading direction of the application's texts.
#include "app/texts/l10n_rules.h"

#include <QRegularExpression>
#include <array>
#include <memory>

#include <unicode/locid.h>
#include <unicode/plurrule.h>

namespace veskar::l10n_rules {

namespace {

// Length of a conversion ("@", "lld", "ld", "d") starting at i, or 0.
qsizetype conversion_length(const QString& s, qsizetype i) {
  // None of the four is the start of another, so at most one can match and their order in the list
  // does not matter.
  for (const char* conversion : {"@", "lld", "ld", "d"}) {
    const auto view = QLatin1StringView(conversion);
    // With i at the end of the string the view is empty and nothing matches, so a pattern that
    // breaks off after "%1$" gets length 0.
    if (QStringView(s).mid(i).startsWith(view)) return view.size();
  }
  return 0;
}

bool is_integer(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return true;
    default:
      return false;
  }
}

bool is_number(const QVariant& value) {
  return is_integer(value) || value.typeId() == QMetaType::Double ||
         value.typeId() == QMetaType::Float;
}

QString argument_text(const QVariant& value, const QLocale& locale) {
  // Whole numbers take the integer route first: a double holds them exactly only up to 2^53.
  if (is_integer(value)) return locale.toString(value.toLongLong());
  if (is_number(value))
    return locale.toString(value.toDouble(), 'g', QLocale::FloatingPointShortest);
  return value.toString();
}

}  // namespace

// One pass from left to right. Filled-in values go straight to the output and are not scanned
// again, so an argument that holds "%@" cannot use up another argument.
QString format(const QString& pattern, const QVariantList& args, const QLocale& locale) {
  QString out;
  out.reserve(pattern.size());
  qsizetype next = 0;
  qsizetype i = 0;
  while (i < pattern.size()) {
    const QChar c = pattern[i];
    // A percent sign in last place has nothing after it to convert and is copied like any other
    // character.
    if (c != u'%' || i + 1 >= pattern.size()) {
      out += c;
      ++i;
      continue;
    }
    if (pattern[i + 1] == u'%') {
      out += u'%';
      i += 2;
      continue;
    }
    // Positional: digits then '$'.
    qsizetype j = i + 1;
    while (j < pattern.size() && pattern[j].isDigit()) ++j;
    qsizetype index = -1;
    qsizetype spec_at = i + 1;
    // For "%2$lld" at i = 0, j stops at 2 on the '$', index becomes 1 and spec_at 3. Digits
    // without a '$', as in "%5d", leave both at their defaults.
    if (j > i + 1 && j < pattern.size() && pattern[j] == u'$') {
      index = pattern.mid(i + 1, j - i - 1).toLongLong() - 1;
      spec_at = j + 1;
    }
    const qsizetype length = conversion_length(pattern, spec_at);
    // Just the percent sign is copied here. What follows, such as the "s" of "%s", is ordinary
    // text for the next rounds.
    if (length == 0) {
      out += c;
      ++i;
      continue;
    }
    // Positional placeholders do not move the counter: in "%2$@ %@" the second one takes the first
    // argument.
    if (index < 0) index = next++;
    const qsizetype end = spec_at + length;
    if (index >= 0 && index < args.size()) {
      out += argument_text(args[index], locale);
    } else {
      out += QStringView(pattern).mid(i, end - i);
    }
    i = end;
  }
  return out;
}

std::optional<double> plural_operand(const QVariantList& args) {
  // Searched from the back, so {1, 5} gives 5. Texts are passed over even if they hold digits.
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
    if (is_number(*arg)) return arg->toDouble();
  }
  return std::nullopt;
}

QString plural_category(const QString& language, double n) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU hands over ownership of the rules, hence the unique_ptr. The region is cut off first, so
  // "de-AT" uses the rules of "de".
  const std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(
      icu::Locale(base_language(language).toLatin1().constData()), status));
  // "other" is the one category that CLDR defines for every language, so it can stand in when the
  // rules do not load.
  if (U_FAILURE(status) || !rules) return QStringLiteral("other");
  const icu::UnicodeString category = rules->select(n);
  // The ICU buffer need not end in a zero, so the length is passed along. fromUtf16 copies the
  // characters before category goes away.
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(category.getBuffer()),
                            category.length());
}

QString base_language(const QString& tag) {
  QString lower = tag.toLower();
  const qsizetype cut = lower.indexOf(QRegularExpression(QStringLiteral("[-_]")));
  return cut < 0 ? lower : lower.left(cut);
}

QString choose_language(const QStringList& preferred, const QStringList& available) {
  // The user's order counts more than an exact match: with "de" and "en" available, {"de-AT",
  // "en"} gives "de", because both tries for the first tag come before the second tag.
  for (const QString& tag : preferred) {
    const QString normal = QString(tag).replace(u'_', u'-');
    for (const QString& have : available) {
      if (have.compare(normal, Qt::CaseInsensitive) == 0) return have;
    }
    const QString base = base_language(tag);
    // This finds a bare base language only. "pt-PT" does not match an available "pt-BR".
    for (const QString& have : available) {
      if (have.compare(base, Qt::CaseInsensitive) == 0) return have;
    }
  }
  return QStringLiteral("en");
}

bool is_right_to_left(const QString& language) {
  static constexpr std::array rtl = {"ar", "he", "fa", "ur"};
  const QString base = base_language(language);
  for (const char* code : rtl) {
    if (base == QLatin1StringView(code)) return true;
  }
  return false;
}

}  // namespace veskar::l10n_rules
