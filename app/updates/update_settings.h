// The build's update settings: the primary feed and the trusted feed keys, set as CMake cache
// variables (VESKAR_UPDATE_FEED_URL, VESKAR_UPDATE_FEED_KEYS); a build without them never checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/updates/update_feed.h"
#include "platform/result.h"

namespace veskar::app {

struct UpdateBuildSettings {
  std::string primaryFeedURL;
  TrustedFeedKeys keys;
};

namespace update_settings {

// "id=<base64 Ed25519 public key>" entries separated by commas; ids are unique.
Result<TrustedFeedKeys, std::string> parseKeys(std::string_view text);
// This build's settings; none when the feed or the keys are missing or malformed.
std::optional<UpdateBuildSettings> build();

}  // namespace update_settings
}  // namespace veskar::app
