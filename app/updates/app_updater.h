// The application's side of software updates: answers the engine's feed question and hears the
// end of every update cycle, through one feed fail-over for the whole run.
#pragma once

#include <optional>
#include <string>

#include "app/updates/feed_failover.h"
#include "app/updates/update_error.h"
#include "platform/clock.h"
#include "platform/defaults.h"

namespace veskar::app {

class AppUpdater {
 public:
  // Information key of the mirror feed's URL; a value other than a string counts as absent.
  static constexpr const char* mirrorFeedURLInfoKey = "VESKARUpdateMirrorFeedURL";

  // The application's standard suite and the system clock.
  AppUpdater();
  AppUpdater(Defaults defaults, const Clock& clock);

  // The feed URL for the next check; none: the engine's built-in feed.
  std::optional<std::string> feedURLString() { return failover_.feedURLString(); }
  // Called after every cycle, whatever started it, with the cycle's error or none.
  void updateCycleFinished(const std::optional<UpdateError>& error) {
    failover_.cycleFinished(error);
  }

  static std::optional<std::string> mirrorFeedURL();

 private:
  FeedFailover failover_;
};

}  // namespace veskar::app
