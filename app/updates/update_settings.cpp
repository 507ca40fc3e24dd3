// The update settings compiled into the build.
#include "app/updates/update_settings.h"

#include <sodium.h>

#include "app/updates/https_url.h"
#include "platform/base64.h"

#ifndef VESKAR_UPDATE_FEED_URL
#define VESKAR_UPDATE_FEED_URL ""
#endif
#ifndef VESKAR_UPDATE_FEED_KEYS
#define VESKAR_UPDATE_FEED_KEYS ""
#endif

namespace veskar::app::update_settings {

Result<TrustedFeedKeys, std::string> parseKeys(std::string_view text) {
  if (text.empty()) return err(std::string("no keys"));
  TrustedFeedKeys keys;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      return err("key entry without id: " + std::string(entry));
    }
    const std::string id(entry.substr(0, eq));
    auto key = base64_decode(entry.substr(eq + 1));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return err("bad public key for " + id);
    if (!keys.emplace(id, std::move(*key)).second) return err("key id twice: " + id);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return keys;
}

std::optional<UpdateBuildSettings> build() {
  const std::string url = VESKAR_UPDATE_FEED_URL;
  if (!isHttpsURLWithHost(url)) return std::nullopt;
  auto keys = parseKeys(VESKAR_UPDATE_FEED_KEYS);
  if (!keys.ok()) return std::nullopt;
  return UpdateBuildSettings{url, std::move(keys).value()};
}

}  // namespace veskar::app::update_settings
