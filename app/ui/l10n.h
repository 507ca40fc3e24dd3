// The application's texts for QML and the views' models: looked up by their English source in the
// tables "Localizable" and "Direct" of the chosen language (English is the source itself), with
// printf-style placeholders, numbers and dates written as the language writes them.
#pragma once

#include <QLocale>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <memory>

#include "app/texts/app_texts.h"
#include "app/texts/user_text.h"

class QTranslator;

namespace veskar::ui {

class L10n : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)
  Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY languageChanged)

 public:
  static constexpr auto kLocalizable = i18n::kLocalizable;
  static constexpr auto kDirect = i18n::kDirect;

  // The one object of the process, shared by C++ models and every QML engine.
  static L10n* instance();
  static L10n* create(QQmlEngine*, QJSEngine*);

  // Languages with tables in the application ("en" included).
  static QStringList availableLanguages();

  QString language() const { return language_; }
  // Loads the tables of `language`, Qt's own translations for it, makes its locale the default
  // one and sets the application's layout direction. Set it before the first view loads: texts
  // already shown keep their language.
  void setLanguage(const QString& language);
  bool rightToLeft() const;
  Qt::LayoutDirection layoutDirection() const;

  // A text of the table "Localizable" / "Direct", placeholders filled from args.
  Q_INVOKABLE QString string(const QString& source, const QVariantList& args = {}) const;
  Q_INVOKABLE QString direct(const QString& source, const QVariantList& args = {}) const;
  Q_INVOKABLE QString format(const QString& pattern, const QVariantList& args) const;
  QString lookup(const QString& table, const QString& source) const;
  // A user text a model kept as key and arguments.
  QString text(const UserText& text) const { return string(text.key, text.args); }
  QLocale locale() const;

 Q_SIGNALS:
  void languageChanged();

 private:
  explicit L10n(QObject* parent = nullptr);
  ~L10n() override;

  QString language_ = QStringLiteral("en");
  std::unique_ptr<QTranslator> qtTranslator_;
};

// C++ models' shorthands for L10n::instance()->string()/direct().
QString tr_text(const QString& source, const QVariantList& args = {});
QString tr_direct(const QString& source, const QVariantList& args = {});

}  // namespace veskar::ui
