// A flow owner lookup answering from a test's table.
#include "platform/flow/testing/fake_flow_owner_lookup.h"

namespace veskar::flow::testing {

// Answers lookups from entries the test adds and records each query before searching, so unmatched
// ones are recorded too. One mutex guards both lists, so a test may use them while other threads
// look up.
void FakeFlowOwnerLookup::add(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

FlowMetadata FakeFlowOwnerLookup::metadata(FlowProtocol protocol, const FlowEndpoint& source,
                                           const FlowEndpoint& destination) {
  std::lock_guard lock(mutex_);
  queries_.push_back({protocol, source, destination});
  FlowMetadata out;
  out.protocol = protocol;
  out.remote = destination;
  for (const Entry& e : entries_) {
    // The destination is not compared, and the earliest added match wins.
    if (e.protocol != protocol || !(e.source == source)) continue;
    out.owner = e.owner;
    out.signing_identifier = e.signing_identifier;
    break;
  }
  return out;
}

std::vector<FakeFlowOwnerLookup::Query> FakeFlowOwnerLookup::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace veskar::flow::testing
