// Which update feed to read: the primary (the engine's built-in feed) or the mirror, and when a
// mirror choice lapses back to the primary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace veskar::app {

struct UpdateFeedSelector {
  enum class Feed { primary, mirror };

  // A mirror choice older than this reads the primary again.
  static constexpr double mirrorLapseSeconds = 604800;

  Feed current = Feed::primary;
  // When the mirror was chosen; none while the primary is chosen.
  std::optional<Date> mirrorSince;

  // The feed to use at `now`; resets an expired (or future-dated) mirror choice to the primary.
  Feed effectiveFeed(Date now);
  // The mirror string when `feed` is the mirror and the string is an https URL with a host; none
  // means the engine reads its built-in feed.
  static std::optional<std::string> mirrorURL(Feed feed, const std::optional<std::string>& mirror);

  // Only the exact raw values make a feed.
  static std::optional<Feed> feedFromRaw(std::string_view raw);
  static const char* rawValue(Feed feed);

  bool operator==(const UpdateFeedSelector&) const = default;
};

}  // namespace veskar::app
