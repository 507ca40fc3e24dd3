// Screenshot views of the updates module, over an updater whose settings live in a private
// folder for the tool's run.
#include "app/updates_ui/updates_views.h"

#include <QTemporaryDir>
#include <QVariantMap>

#include "app/runtime/app_clock.h"
#include "app/ui/view_registry.h"
#include "app/updates/app_updater.h"
#include "app/updates/update_engine.h"

namespace veskar {

namespace {

// An updater whose engine checked a moment ago, so that it is idle and can check; `automatic`
// is its install setting.
app::AppUpdater* updater(const ui::ViewContext& context, bool automatic) {
  static QTemporaryDir dir;
  static app::ManualAppClock clock(Date::since1970(1'800'000'000));
  const Defaults defaults = Defaults::in(dir.path().toStdString(), "updates");
  defaults.set(app::UpdateEngine::lastCheckKey, Value(clock.now().secondsSince1970()));
  defaults.set(app::UpdateEngine::automaticKey, Value(automatic));
  static const SystemClock wall;
  auto* updater = new app::AppUpdater(defaults, wall, context.owner);
  updater->start(std::make_unique<app::UpdateEngine>(app::UpdateEngineConfig{}, defaults, clock,
                                                     nullptr, nullptr));
  return updater;
}

QVariantMap withUpdater(QObject* updater) {
  return {{QStringLiteral("updater"), QVariant::fromValue(updater)}};
}

}  // namespace

void register_updates_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Updates");
  registry.add(
      QStringLiteral("updates.section"),
      {module, QStringLiteral("UpdatesSection"), {380, 220}, [](const ui::ViewContext& context) {
         return withUpdater(updater(context, true));
       }});
  registry.add(QStringLiteral("updates.button"), {module,
                                                  QStringLiteral("CheckForUpdatesButton"),
                                                  {240, 56},
                                                  [](const ui::ViewContext& context) {
                                                    return withUpdater(updater(context, false));
                                                  }});
}

}  // namespace veskar
