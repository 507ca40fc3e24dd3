// The application's updater: the mirror feed setting and the fail-over it drives.
#include "app/updates/app_updater.h"

#include "app/runtime/app_defaults.h"
#include "platform/info.h"

namespace veskar::app {
namespace {

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

AppUpdater::AppUpdater() : AppUpdater(AppDefaults::standard(), systemClock()) {}

AppUpdater::AppUpdater(Defaults defaults, const Clock& clock)
    : failover_(mirrorFeedURL(), std::move(defaults), clock) {}

std::optional<std::string> AppUpdater::mirrorFeedURL() {
  std::optional<Value> value = info::value(mirrorFeedURLInfoKey);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

}  // namespace veskar::app
