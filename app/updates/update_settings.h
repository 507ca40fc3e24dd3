// The build's update settings: the primary feed and the trusted feed keys, set as CMake cache
// variables (VESKAR_UPDATE_FEED_URL, VESKAR_UPDATE_FEED_KEYS); a build without them never checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "trust/update_feed.h"

namespace veskar::app {

struct UpdateBuildSettings {
  std::string primaryFeedURL;
  TrustedFeedKeys keys;
};

namespace update_settings {

// This build's settings; none when the feed or the keys are missing or malformed.
std::optional<UpdateBuildSettings> build();

}  // namespace update_settings
}  // namespace veskar::app
