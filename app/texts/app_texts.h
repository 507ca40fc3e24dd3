// The language the application is shown in: its text tables, the locale that writes its numbers
// and dates, and the language of its country names. One per process, chosen at start before
// anything is shown; until then English, the tables' source (with its plural forms when the
// tables are bundled).
#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <QVariantList>
#include <map>

namespace veskar::i18n {

inline constexpr auto kLocalizable = "Localizable";
inline constexpr auto kDirect = "Direct";
// Where the tables are bundled: the resources of the QML module Veskar.Ui.
inline constexpr auto kTablesRoot = ":/qt/qml/Veskar/Ui/l10n";

class AppTexts {
 public:
  static AppTexts& instance();

  // Reads the tables <tablesRoot>/<language>/<table>.json. Numbers and dates follow `system`
  // when it speaks the same language (its region's conventions), else the language's own.
  void load(const QString& language, const QString& tablesRoot,
            const QLocale& system = QLocale::system());

  const QString& language() const { return language_; }
  const QLocale& locale() const { return locale_; }

  // The text of `key` in `table` with its placeholders filled from args; a text with plural forms
  // takes the form its last numeric argument asks for. A key missing from the table is its own
  // English text.
  QString text(const QString& table, const QString& key, const QVariantList& args = {}) const;
  QString text(const QString& key, const QVariantList& args = {}) const {
    return text(QLatin1StringView(kLocalizable), key, args);
  }
  // The entry as the table holds it (plural forms: the "other" form); the key when absent.
  QString lookup(const QString& table, const QString& key) const;

 private:
  AppTexts();

  struct Entry {
    QString text;
    std::map<QString, QString> forms;  // plural category -> text
  };

  QString language_;
  QLocale locale_;
  QHash<QString, QHash<QString, Entry>> tables_;  // table -> key -> entry
};

// The same for the models: texts of "Localizable" in the application's language.
inline QString shownText(const QString& key, const QVariantList& args = {}) {
  return AppTexts::instance().text(key, args);
}

}  // namespace veskar::i18n
