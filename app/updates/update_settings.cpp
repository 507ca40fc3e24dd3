// The update settings compiled into the build.
#include "app/updates/update_settings.h"

#include "app/updates/https_url.h"

#ifndef VESKAR_UPDATE_FEED_URL
#define VESKAR_UPDATE_FEED_URL ""
#endif
#ifndef VESKAR_UPDATE_FEED_KEYS
#define VESKAR_UPDATE_FEED_KEYS ""
#endif

namespace veskar::app::update_settings {

// The URL is checked before the keys are parsed, and a failure of either gives none, so a caller
// that gets settings holds both an https URL with a host and a parsed key set.
std::optional<UpdateBuildSettings> build() {
  const std::string url = VESKAR_UPDATE_FEED_URL;
  if (!isHttpsURLWithHost(url)) return std::nullopt;
  auto keys = update_feed::parse_keys(VESKAR_UPDATE_FEED_KEYS);
  if (!keys.ok()) return std::nullopt;
  return UpdateBuildSettings{url, std::move(keys).value()};
}

}  // namespace veskar::app::update_settings
