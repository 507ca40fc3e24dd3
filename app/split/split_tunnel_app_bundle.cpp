// Picked apps to list entries.
#include "app/split/split_tunnel_app_bundle.h"

namespace veskar {

std::optional<SplitTunnelApp> splitTunnelAppFromBundle(const std::string&) {
  // Until the executable check is wired in, nothing passes it.
  return std::nullopt;
}

}  // namespace veskar
