// The proxy's cache of flow sources per audit token, so that most flows cost one lookup.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "extension/flow_identification.h"
#include "platform/flow/flow_owner.h"

namespace veskar {

class FlowIdentities {
 public:
  // Beyond this many entries the cache is emptied wholesale before the next one is stored.
  static constexpr std::size_t kCapacity = 1024;

  explicit FlowIdentities(flow::CodeSigning& signing);

  // The source of a flow, from the cache when its token was seen before. Runs on the proxy's
  // queue only.
  std::optional<FlowSource> identity(const flow::FlowMetadata& metadata);

  std::size_t size() const { return identities_.size(); }

 private:
  flow::CodeSigning& signing_;
  std::map<std::vector<std::uint8_t>, FlowSource> identities_;
};

}  // namespace veskar
