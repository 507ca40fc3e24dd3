// The application's updater: the mirror feed setting, the fail-over it drives and the engine's
// states as the screens read them.
#include "app/updates/app_updater.h"

#include <QPointer>
#include "app/runtime/app_defaults.h"

#include "app/runtime/task.h"
#include "app/updates/update_engine.h"
#include "platform/info.h"

namespace veskar::app {
namespace {

// Joins the update engine to the feed fail-over and to the properties the screens read. start
// takes the engine, installs the delegate and the signal connections, then starts it. From then on
// the engine asks for its feed URL and reports cycle errors through the delegate, while its
// signals refresh the states copied here. The clock is a function static because the fail-over
// keeps a reference to it.
const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

AppUpdater::AppUpdater(QObject* parent)
    : AppUpdater(AppDefaults::standard(), systemClock(), parent) {}

AppUpdater::AppUpdater(Defaults defaults, const Clock& clock, QObject* parent)
    : QObject(parent), failover_(mirrorFeedURL(), std::move(defaults), clock) {}

// Disconnecting before the reset keeps signals sent during the engine's destruction from reaching
// this object.
AppUpdater::~AppUpdater() {
  // The engine goes first, while the fail-over its last cycle may still report to exists.
  if (engine_) engine_->disconnect(this);
  engine_.reset();
}

void AppUpdater::start(std::unique_ptr<UpdateEngine> engine) {
  // The engine must not be null: it is used without a check from here on.
  engine_ = std::move(engine);
  engine_->setDelegate(
      {[this] { return feedURLString(); },
       [this](const std::optional<UpdateError>& error) { updateCycleFinished(error); }});
  connect(engine_.get(), &UpdateEngine::canCheckForUpdatesChanged, this, &AppUpdater::mirrorEngine);
  connect(engine_.get(), &UpdateEngine::automaticallyDownloadsUpdatesChanged, this,
          &AppUpdater::mirrorEngine);
  // Only automatic installs are recorded; one the user asked for leaves automaticInstall as it is.
  connect(engine_.get(), &UpdateEngine::installing, this,
          [this](const QString& version, bool automatic) {
            if (automatic) setAutomaticInstall(version.toStdString());
          });
  connect(engine_.get(), &UpdateEngine::cycleFinished, this, &AppUpdater::cycleFinished);
  Q_EMIT isConfiguredChanged();
  // The states are copied, and all connections made, before the engine starts, so changes during
  // its start are heard.
  mirrorEngine();
  engine_->start();
}

void AppUpdater::mirrorEngine() {
  const bool canCheck = engine_ && engine_->canCheckForUpdates();
  const bool automatic = engine_ && engine_->automaticallyDownloadsUpdates();
  // The member is set before the signal, so a slot reading the property sees the new value; an
  // unchanged state emits nothing.
  if (canCheck != canCheckForUpdates_) {
    canCheckForUpdates_ = canCheck;
    Q_EMIT canCheckForUpdatesChanged();
  }
  if (automatic != automaticallyDownloadsUpdates_) {
    automaticallyDownloadsUpdates_ = automatic;
    Q_EMIT automaticallyDownloadsUpdatesChanged();
  }
}

void AppUpdater::cycleFinished() {
  // Cleared before answered is emitted, so its listeners no longer see an install in progress.
  setAutomaticInstall(std::nullopt);
  const std::string running = info::string_value("CFBundleShortVersionString").value_or("");
  std::optional<UpdateAnswer> answer = update_answer::forCycle(engine_->lastCycle(), running);
  // A cycle with nothing to say keeps the previous answer and emits no signal for it.
  if (!answer) return;
  answer_ = std::move(answer);
  Q_EMIT answered();
}

void AppUpdater::setAutomaticInstall(std::optional<std::string> version) {
  if (version == automaticInstall_) return;
  automaticInstall_ = std::move(version);
  Q_EMIT automaticInstallChanged();
}

// If the property is false and the engine refuses true, the signal makes a switch on screen reread
// false and move back. The same happens without an engine.
void AppUpdater::setAutomaticallyDownloadsUpdates(bool on) {
  if (engine_) engine_->setAutomaticallyDownloadsUpdates(on);
  // The engine may keep its value: the property tells whoever set it.
  if (on != automaticallyDownloadsUpdates_) Q_EMIT automaticallyDownloadsUpdatesChanged();
}

void AppUpdater::checkForUpdates() {
  if (!engine_ || !engine_->canCheckForUpdates()) return;
  // The task may run after the engine is gone; the QPointer is null then and the check ends.
  QPointer<UpdateEngine> engine(engine_.get());
  spawn([engine](CancelToken) -> QCoro::Task<> {
    UpdateEngine* e = engine.data();
    if (!e) co_return;
    const std::optional<UpdateError> error = co_await e->checkForUpdates(true);
    (void)error;
  });
}

std::optional<std::string> AppUpdater::mirrorFeedURL() {
  return info::string_value(mirrorFeedURLInfoKey);
}

}  // namespace veskar::app
