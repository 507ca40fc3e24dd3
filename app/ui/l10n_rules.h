// Decision rules of the application's texts: placeholder filling, the choice of language and
// the reading direction that follows from it.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace veskar::ui::l10n_rules {

// Fills "%@", "%lld", "%ld", "%d" (in order) and positional "%1$@", "%2$lld" ... from args;
// "%%" gives "%". A placeholder without an argument stays as written.
QString format(const QString& pattern, const QVariantList& args);

// The base language of a tag: "pt-BR" and "pt_BR" give "pt"; lower case.
QString base_language(const QString& tag);

// The first preferred language the application has texts for (exact tag first, then its base
// language), else "en".
QString choose_language(const QStringList& preferred, const QStringList& available);

// Arabic, Hebrew, Persian and Urdu read right to left.
bool is_right_to_left(const QString& language);

}  // namespace veskar::ui::l10n_rules
