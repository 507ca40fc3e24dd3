// The application's text tables and locale.
#include "app/texts/app_texts.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/texts/l10n_rules.h"

namespace veskar::i18n {
namespace {

// Gives an empty table when the file can't be opened or doesn't hold a JSON object; every lookup
// in that table then falls back to its key.
template <class Entry>
QHash<QString, Entry> readTable(const QString& path) {
  QHash<QString, Entry> out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    Entry entry;
    if (it.value().isString()) {
      entry.text = it.value().toString();
    } else if (it.value().isObject()) {
      const QJsonObject forms = it.value().toObject();
      for (auto form = forms.begin(); form != forms.end(); ++form) {
        if (form.value().isString()) entry.forms[form.key()] = form.value().toString();
      }
      // The "other" form doubles as the plain text, for calls without a number and for plural
      // categories the table doesn't list. Without an "other", the key stands in.
      entry.text = forms.value(QStringLiteral("other")).toString(it.key());
    } else {
      // A value that is neither string nor object gets no entry, so its key counts as missing.
      continue;
    }
    out.insert(it.key(), entry);
  }
  return out;
}

}  // namespace

AppTexts::AppTexts() {
  load(QStringLiteral("en"), QLatin1StringView(kTablesRoot), QLocale(QLocale::English));
}

AppTexts& AppTexts::instance() {
  static AppTexts texts;
  return texts;
}

void AppTexts::load(const QString& language, const QString& tablesRoot, const QLocale& system) {
  tables_.clear();
  for (const char* table : {kLocalizable, kDirect}) {
    tables_.insert(QLatin1StringView(table),
                   readTable<Entry>(tablesRoot + u'/' + language + u'/' + QLatin1StringView(table) +
                                    QStringLiteral(".json")));
  }
  language_ = language;
  const QString base = l10n_rules::base_language(language);
  // German with a de_CH system keeps de_CH; with fr_FR the bases differ, and QLocale("de") writes
  // the numbers.
  locale_ = l10n_rules::base_language(system.name()) == base ? system : QLocale(language);
}

QString AppTexts::lookup(const QString& table, const QString& key) const {
  const auto t = tables_.constFind(table);
  if (t == tables_.constEnd()) return key;
  const auto entry = t->constFind(key);
  return entry == t->constEnd() ? key : entry->text;
}

QString AppTexts::text(const QString& table, const QString& key, const QVariantList& args) const {
  QString pattern = key;
  const auto t = tables_.constFind(table);
  if (t != tables_.constEnd()) {
    const auto entry = t->constFind(key);
    if (entry != t->constEnd()) {
      pattern = entry->text;
      // For "%lld of %lld devices" with {2, 1} in German the operand is 1, so the form for one
      // device replaces the "other" text.
      const auto n = l10n_rules::plural_operand(args);
      if (!entry->forms.empty() && n) {
        const auto form = entry->forms.find(l10n_rules::plural_category(language_, *n));
        if (form != entry->forms.end()) pattern = form->second;
      }
    }
  }
  // Keys without an entry are formatted too, so "Not in any table %@" still gets its argument.
  return l10n_rules::format(pattern, args, locale_);
}

}  // namespace veskar::i18n
