// The application's side of software updates: mirrors the engine's two states for the screens,
// answers the engine's feed question and hears the end of every update cycle, through one feed
// fail-over for the whole run. Main thread, except the two delegate calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/updates/feed_failover.h"
#include "app/updates/update_answer.h"
#include "app/updates/update_error.h"
#include "platform/clock.h"
#include "platform/defaults.h"

namespace veskar::app {

class UpdateEngine;

class AppUpdater final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
  Q_PROPERTY(bool automaticallyDownloadsUpdates READ automaticallyDownloadsUpdates WRITE
                 setAutomaticallyDownloadsUpdates NOTIFY automaticallyDownloadsUpdatesChanged)
  // Whether this build (or run) has a feed to check; without one the screens show no updates.
  Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY isConfiguredChanged)

 public:
  // Information key of the mirror feed's URL; a value other than a string counts as absent.
  static constexpr const char* mirrorFeedURLInfoKey = "VESKARUpdateMirrorFeedURL";

  // The application's standard suite and the system clock.
  explicit AppUpdater(QObject* parent = nullptr);
  AppUpdater(Defaults defaults, const Clock& clock, QObject* parent = nullptr);
  ~AppUpdater() override;

  // Takes `engine`, becomes its delegate and starts it; until then nothing can be checked.
  void start(std::unique_ptr<UpdateEngine> engine);
  UpdateEngine* engine() const { return engine_.get(); }

  bool isConfigured() const { return engine_ != nullptr; }
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool automaticallyDownloadsUpdates() const { return automaticallyDownloadsUpdates_; }
  // Sets the engine's setting; the property follows the engine.
  void setAutomaticallyDownloadsUpdates(bool on);
  // A check the user asked for.
  Q_INVOKABLE void checkForUpdates();

  // The feed URL for the next check; none: the engine's built-in feed. Any thread.
  std::optional<std::string> feedURLString() { return failover_.feedURLString(); }
  // Called after every cycle, whatever started it, with the cycle's error or none. Any thread.
  void updateCycleFinished(const std::optional<UpdateError>& error) {
    failover_.cycleFinished(error);
  }

  static std::optional<std::string> mirrorFeedURL();

  // What the last cycle that had something to say said (see update_answer.h).
  const std::optional<UpdateAnswer>& answer() const { return answer_; }
  // The version an automatic install is putting in place, from just before the password prompt
  // until the install ends; none otherwise.
  const std::optional<std::string>& automaticInstall() const { return automaticInstall_; }

 Q_SIGNALS:
  void canCheckForUpdatesChanged();
  void automaticallyDownloadsUpdatesChanged();
  void isConfiguredChanged();
  // A cycle ended with an answer (also when it equals the last one).
  void answered();
  void automaticInstallChanged();

 private:
  void mirrorEngine();
  void cycleFinished();
  void setAutomaticInstall(std::optional<std::string> version);

  FeedFailover failover_;
  bool canCheckForUpdates_ = false;
  bool automaticallyDownloadsUpdates_ = false;
  std::optional<UpdateAnswer> answer_;
  std::optional<std::string> automaticInstall_;
  std::unique_ptr<UpdateEngine> engine_;
};

}  // namespace veskar::app
