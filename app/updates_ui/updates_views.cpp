// Screenshot views of the updates module, over an updater whose settings live in a private
// folder for the tool's run.
#include "app/updates_ui/updates_views.h"

#include <QTemporaryDir>
#include <QVariantMap>

#include "app/ui/view_registry.h"
#include "app/updates/app_updater.h"

namespace veskar {

namespace {

app::AppUpdater* updater(const ui::ViewContext& context) {
  static QTemporaryDir dir;
  static const SystemClock clock;
  return new app::AppUpdater(Defaults::in(dir.path().toStdString(), "updates"), clock,
                             context.owner);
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
         return withUpdater(updater(context));
       }});
  registry.add(QStringLiteral("updates.button"),
               {module,
                QStringLiteral("CheckForUpdatesButton"),
                {240, 56},
                [](const ui::ViewContext& context) { return withUpdater(updater(context)); }});
}

}  // namespace veskar
