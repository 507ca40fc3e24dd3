// The proxy's cache of flow sources per audit token, so that most flows cost one lookup.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "extension/flow_identification.h"
#include "platform/flow/flow_owner.h"

namespace veskar {

// Safe to use from several threads at once: the proxy checks programs on its admission threads.
class FlowIdentities {
 public:
  // Beyond this many entries the cache is emptied wholesale before the next one is stored.
  static constexpr std::size_t kCapacity = 1024;

  explicit FlowIdentities(flow::CodeSigning& signing);

  // The source of a flow, from the cache when its token was seen before. May take long for a
  // program not seen before (its executable is checked and checksummed).
  std::optional<FlowSource> identity(const flow::FlowMetadata& metadata);

  // The answer `identity` gives when it needs no check: set when the flow has no token or its
  // token is cached.
  std::optional<std::optional<FlowSource>> known(const flow::FlowMetadata& metadata) const;

  std::size_t size() const;

 private:
  flow::CodeSigning& signing_;
  mutable std::mutex mutex_;  // guards identities_
  std::map<std::vector<std::uint8_t>, FlowSource> identities_;
};

}  // namespace veskar
