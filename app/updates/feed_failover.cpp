// The feed fail-over: load, answer the feed question, flip on feed failures, store.
#include "app/updates/feed_failover.h"

namespace veskar::app {

// Keeps the choice between the primary feed and the mirror, in memory and in the defaults. The
// constructor loads it, reading the date only next to a mirror choice and only when it is a
// number. feedURLString and cycleFinished may change it, and both save before releasing the lock,
// so the store follows the memory in step.
FeedFailover::FeedFailover(std::optional<std::string> mirror, Defaults defaults, const Clock& clock)
    : mirror_(std::move(mirror)), defaults_(std::move(defaults)), clock_(clock) {
  // Only the exact "mirror" counts; anything else, of any type, is the primary.
  if (defaults_.string(feedKey).value_or("") == "mirror")
    selector_.current = UpdateFeedSelector::Feed::mirror;
  if (selector_.current == UpdateFeedSelector::Feed::mirror) {
    std::optional<Value> since = defaults_.object(mirrorSinceKey);
    if (since && since->isNumber()) selector_.mirrorSince = Date::since1970(*since->asDouble());
  }
}

std::optional<std::string> FeedFailover::feedURLString() {
  std::lock_guard guard(lock_);
  // effectiveFeed may itself reset an expired mirror choice, so saving comes after it.
  UpdateFeedSelector::Feed feed = selector_.effectiveFeed(clock_.now());
  save();
  return UpdateFeedSelector::mirrorURL(feed, mirror_);
}

void FeedFailover::cycleFinished(const std::optional<UpdateError>& error) {
  std::lock_guard guard(lock_);
  if (error && isFeedFailure(*error)) {
    if (selector_.current == UpdateFeedSelector::Feed::mirror) {
      selector_ = {UpdateFeedSelector::Feed::primary, std::nullopt};
    } else {
      // The date starts the period after which the mirror choice lapses; the primary carries none.
      selector_ = {UpdateFeedSelector::Feed::mirror, clock_.now()};
    }
  }
  save();
}

bool FeedFailover::isFeedFailure(const UpdateError& error) {
  if (error.domain == UpdateError::engineDomain)
    return error.code == UpdateError::feedUnavailable || error.code == UpdateError::downloadFailed;
  // In the network domain every code counts, 0 and 404 alike; in the engine's only two do.
  return error.domain == UpdateError::networkDomain;
}

UpdateFeedSelector FeedFailover::selector() const {
  std::lock_guard guard(lock_);
  return selector_;
}

void FeedFailover::save() {
  defaults_.set(feedKey, Value(UpdateFeedSelector::rawValue(selector_.current)));
  // Removing the key keeps an old date from joining a later mirror choice.
  if (selector_.mirrorSince)
    defaults_.set(mirrorSinceKey, Value(selector_.mirrorSince->secondsSince1970()));
  else
    defaults_.remove(mirrorSinceKey);
}

}  // namespace veskar::app
