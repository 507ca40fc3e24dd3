// Loads the per-language JSON tables from the module's resources.
#include "app/ui/l10n.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/ui/l10n_rules.h"

namespace veskar::ui {

namespace {

const QString kTablesRoot = QStringLiteral(":/qt/qml/Veskar/Ui/l10n");

QHash<QString, QString> read_table(const QString& language, const QString& table) {
  QHash<QString, QString> out;
  QFile file(kTablesRoot + u'/' + language + u'/' + table + QStringLiteral(".json"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString()) out.insert(it.key(), it.value().toString());
  }
  return out;
}

}  // namespace

L10n::L10n(QObject* parent) : QObject(parent) {}

L10n* L10n::instance() {
  static L10n* const object = new L10n();  // lives for the whole process
  return object;
}

L10n* L10n::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
  return instance();
}

QStringList L10n::availableLanguages() {
  QStringList out = QDir(kTablesRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  if (!out.contains(QStringLiteral("en"))) out.prepend(QStringLiteral("en"));
  return out;
}

void L10n::setLanguage(const QString& language) {
  tables_.clear();
  for (const char* table : {kLocalizable, kDirect}) {
    tables_.insert(QLatin1StringView(table), read_table(language, QLatin1StringView(table)));
  }
  language_ = language;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::setLayoutDirection(layoutDirection());
  }
  Q_EMIT languageChanged();
}

bool L10n::rightToLeft() const {
  return l10n_rules::is_right_to_left(language_);
}

Qt::LayoutDirection L10n::layoutDirection() const {
  return rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

QString L10n::lookup(const QString& table, const QString& source) const {
  const auto t = tables_.constFind(table);
  if (t == tables_.constEnd()) return source;
  return t->value(source, source);
}

QString L10n::string(const QString& source, const QVariantList& args) const {
  return l10n_rules::format(lookup(QLatin1StringView(kLocalizable), source), args);
}

QString L10n::direct(const QString& source, const QVariantList& args) const {
  return l10n_rules::format(lookup(QLatin1StringView(kDirect), source), args);
}

QString L10n::format(const QString& pattern, const QVariantList& args) const {
  return l10n_rules::format(pattern, args);
}

QString tr_text(const QString& source, const QVariantList& args) {
  return L10n::instance()->string(source, args);
}

QString tr_direct(const QString& source, const QVariantList& args) {
  return L10n::instance()->direct(source, args);
}

}  // namespace veskar::ui
