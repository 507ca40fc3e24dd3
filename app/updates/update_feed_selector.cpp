// The feed choice's pure rules.
#include "app/updates/update_feed_selector.h"

#include "app/updates/https_url.h"

namespace veskar::app {

UpdateFeedSelector::Feed UpdateFeedSelector::effectiveFeed(Date now) {
  if (current == Feed::primary || !mirrorSince) return current;
  // A clock set back would otherwise keep the mirror for longer than the lapse.
  if (now - *mirrorSince >= mirrorLapseSeconds || now < *mirrorSince) {
    current = Feed::primary;
    mirrorSince.reset();
  }
  return current;
}

std::optional<std::string> UpdateFeedSelector::mirrorURL(Feed feed,
                                                         const std::optional<std::string>& mirror) {
  if (feed == Feed::primary || !mirror) return std::nullopt;
  if (!isHttpsURLWithHost(*mirror)) return std::nullopt;
  return mirror;
}

std::optional<UpdateFeedSelector::Feed> UpdateFeedSelector::feedFromRaw(std::string_view raw) {
  if (raw == "primary") return Feed::primary;
  if (raw == "mirror") return Feed::mirror;
  return std::nullopt;
}

const char* UpdateFeedSelector::rawValue(Feed feed) {
  return feed == Feed::mirror ? "mirror" : "primary";
}

}  // namespace veskar::app
