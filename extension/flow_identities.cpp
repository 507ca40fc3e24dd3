// Per-token cache of flow sources.
#include "extension/flow_identities.h"

namespace veskar {

FlowIdentities::FlowIdentities(flow::CodeSigning& signing) : signing_(signing) {}

std::optional<FlowSource> FlowIdentities::identity(const flow::FlowMetadata& metadata) {
  const auto token = metadata.audit_token();
  if (!token) {
    return FlowSource{metadata.signing_identifier.value_or(""), FlowSigner::unverified(),
                      std::nullopt};
  }
  if (auto it = identities_.find(*token); it != identities_.end()) return it->second;
  auto source = sourceOf(signing_, *token, metadata.signing_identifier);
  if (identities_.size() > kCapacity) identities_.clear();
  if (source) {
    identities_.emplace(*token, *source);
  } else {
    identities_.erase(*token);
  }
  return source;
}

}  // namespace veskar
