// Decision rules of the application's texts: placeholder filling, the choice of language and
// the reading direction that follows from it.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

namespace veskar::l10n_rules {

// Fills "%@", "%lld", "%ld", "%d" (in order) and positional "%1$@", "%2$lld" ... from args;
// "%%" gives "%". A placeholder without an argument stays as written. Numbers are written as
// `locale` writes them.
QString format(const QString& pattern, const QVariantList& args,
               const QLocale& locale = QLocale::c());

// The last number among args, which picks a text's plural form: the count that the text's noun
// follows ("%lld of %lld devices").
std::optional<double> plural_operand(const QVariantList& args);

// The CLDR plural category of n in the language ("one", "few", "other" ...).
QString plural_category(const QString& language, double n);

// The base language of a tag: "pt-BR" and "pt_BR" give "pt"; lower case.
QString base_language(const QString& tag);

// The first preferred language the application has texts for (exact tag first, then its base
// language), else "en".
QString choose_language(const QStringList& preferred, const QStringList& available);

// Arabic, Hebrew, Persian and Urdu read right to left.
bool is_right_to_left(const QString& language);

}  // namespace veskar::l10n_rules
