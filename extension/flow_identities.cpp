// Per-token cache of flow sources.
#include "extension/flow_identities.h"

namespace veskar {

// Answers flows from a map of earlier results keyed by audit token, and calls sourceOf only when
// known has no answer.
FlowIdentities::FlowIdentities(flow::CodeSigning& signing) : signing_(signing) {}

std::optional<std::optional<FlowSource>> FlowIdentities::known(
    const flow::FlowMetadata& metadata) const {
  const auto token = metadata.audit_token();
  if (!token) {
    return std::optional<FlowSource>(FlowSource{metadata.signing_identifier.value_or(""),
                                                FlowSigner::unverified(), std::nullopt});
  }
  std::lock_guard lock(mutex_);
  if (auto it = identities_.find(*token); it != identities_.end())
    return std::optional<FlowSource>(it->second);
  return std::nullopt;
}

std::optional<FlowSource> FlowIdentities::identity(const flow::FlowMetadata& metadata) {
  if (auto answer = known(metadata)) return *answer;
  // Has a value here, since known answers every flow that comes without a token.
  const auto token = metadata.audit_token();
  // Checked without the lock: other flows' lookups must not wait for this one.
  auto source = sourceOf(signing_, *token, metadata.signing_identifier);
  std::lock_guard lock(mutex_);
  // The test comes before the insert, so the map can reach 1025 entries; the next miss then
  // empties it and stores its own source.
  if (identities_.size() > kCapacity) identities_.clear();
  if (source) {
    // Keeps the entry if another thread stored one for this token meanwhile.
    identities_.emplace(*token, *source);
  } else {
    identities_.erase(*token);
  }
  return source;
}

std::size_t FlowIdentities::size() const {
  std::lock_guard lock(mutex_);
  return identities_.size();
}

}  // namespace veskar
