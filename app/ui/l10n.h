// The application's texts: looked up by their English source in the tables "Localizable" and
// "Direct" of the chosen language (English is the source itself), with printf-style placeholders.
#pragma once

#include <QHash>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>

namespace veskar::ui {

class L10n : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)
  Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY languageChanged)

 public:
  static constexpr auto kLocalizable = "Localizable";
  static constexpr auto kDirect = "Direct";

  // The one object of the process, shared by C++ models and every QML engine.
  static L10n* instance();
  static L10n* create(QQmlEngine*, QJSEngine*);

  // Languages with tables in the application ("en" included).
  static QStringList availableLanguages();

  QString language() const { return language_; }
  // Loads the tables of `language` and sets the application's layout direction. Set it before
  // the first view loads: texts already shown keep their language.
  void setLanguage(const QString& language);
  bool rightToLeft() const;
  Qt::LayoutDirection layoutDirection() const;

  // A text of the table "Localizable" / "Direct", placeholders filled from args.
  Q_INVOKABLE QString string(const QString& source, const QVariantList& args = {}) const;
  Q_INVOKABLE QString direct(const QString& source, const QVariantList& args = {}) const;
  Q_INVOKABLE QString format(const QString& pattern, const QVariantList& args) const;
  QString lookup(const QString& table, const QString& source) const;

 Q_SIGNALS:
  void languageChanged();

 private:
  explicit L10n(QObject* parent = nullptr);

  QString language_ = QStringLiteral("en");
  QHash<QString, QHash<QString, QString>> tables_;  // table -> source -> text
};

// C++ models' shorthands for L10n::instance()->string()/direct().
QString tr_text(const QString& source, const QVariantList& args = {});
QString tr_direct(const QString& source, const QVariantList& args = {});

}  // namespace veskar::ui
