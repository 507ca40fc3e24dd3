// Views the screenshot tool can render, by name. Each QML module that has screens adds its views
// with a register function the tool calls (register_ui_views below for this module's).
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

class QObject;

namespace veskar::ui {

struct ViewContext {
  QJsonObject fixture;  // the --fixture file, or empty
  QDateTime now;        // the fixed time every rendering uses
  QObject* owner;       // parent for fake models made from the fixture; outlives the view
};

struct ViewDefinition {
  QString module;  // QML module URI, e.g. "Veskar.Ui"
  QString type;    // the view's QML type in that module
  QSize size{440, 700};
  // The view's initial properties; by default the fixture's top-level keys.
  std::function<QVariantMap(const ViewContext&)> prepare;
};

class ViewRegistry {
 public:
  void add(const QString& name, ViewDefinition definition);
  const ViewDefinition* find(const QString& name) const;
  QStringList names() const { return views_.keys(); }

 private:
  QMap<QString, ViewDefinition> views_;
};

// "home.placeholder", "settings.placeholder", "onboarding.placeholder" and the component gallery.
void register_ui_views(ViewRegistry& registry);

}  // namespace veskar::ui
