// The application's updater: the mirror feed setting, the fail-over it drives and the engine's
// states as the screens read them.
#include "app/updates/app_updater.h"

#include "app/runtime/app_defaults.h"
#include "app/updates/update_engine.h"
#include "platform/info.h"

namespace veskar::app {
namespace {

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

AppUpdater::AppUpdater(QObject* parent)
    : AppUpdater(AppDefaults::standard(), systemClock(), parent) {}

AppUpdater::AppUpdater(Defaults defaults, const Clock& clock, QObject* parent)
    : QObject(parent), failover_(mirrorFeedURL(), std::move(defaults), clock) {}

AppUpdater::~AppUpdater() = default;

void AppUpdater::start(std::unique_ptr<UpdateEngine> engine) {
  engine_ = std::move(engine);
  mirrorEngine();
}

void AppUpdater::mirrorEngine() {}

void AppUpdater::setAutomaticallyDownloadsUpdates(bool on) {
  (void)on;
}

void AppUpdater::checkForUpdates() {}

std::optional<std::string> AppUpdater::mirrorFeedURL() {
  std::optional<Value> value = info::value(mirrorFeedURLInfoKey);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

}  // namespace veskar::app
