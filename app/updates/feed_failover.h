// The stored choice between the primary and the mirror update feed: read at every feed question,
// flipped by a cycle that ends with a feed failure. Safe to call from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/updates/update_error.h"
#include "app/updates/update_feed_selector.h"
#include "platform/clock.h"
#include "platform/defaults.h"

namespace veskar::app {

class FeedFailover {
 public:
  static constexpr const char* feedKey = "VESKARUpdateFeed";
  static constexpr const char* mirrorSinceKey = "VESKARUpdateMirrorSince";

  // Loads the stored choice from `defaults` (the application's standard suite); `clock` must
  // outlive the object.
  FeedFailover(std::optional<std::string> mirror, Defaults defaults, const Clock& clock);

  // The feed URL to read now, or none for the engine's built-in feed; stores the choice.
  std::optional<std::string> feedURLString();
  // Flips the feed when `error` is a feed failure; stores the choice in every case.
  void cycleFinished(const std::optional<UpdateError>& error);
  static bool isFeedFailure(const UpdateError& error);

  UpdateFeedSelector selector() const;

 private:
  void save();  // with lock_ held

  mutable std::mutex lock_;
  const std::optional<std::string> mirror_;
  Defaults defaults_;
  const Clock& clock_;
  UpdateFeedSelector selector_;
};

}  // namespace veskar::app
