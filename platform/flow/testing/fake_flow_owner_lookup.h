// A flow owner lookup for tests: answers from a table the test fills, keyed by protocol and the
// program's source endpoint; unknown flows come back without an owner or identifier.
#pragma once

#include <mutex>
#include <vector>

#include "platform/flow/flow_owner.h"

namespace veskar::flow::testing {

class FakeFlowOwnerLookup : public FlowOwnerLookup {
 public:
  struct Entry {
    FlowProtocol protocol;
    FlowEndpoint source;
    std::optional<FlowOwner> owner;
    std::optional<std::string> signing_identifier;
  };

  void add(Entry entry);
  FlowMetadata metadata(FlowProtocol protocol, const FlowEndpoint& source,
                        const FlowEndpoint& destination) override;
  // Every lookup asked so far, in order (protocol, source, destination).
  struct Query {
    FlowProtocol protocol;
    FlowEndpoint source;
    FlowEndpoint destination;
    bool operator==(const Query&) const = default;
  };
  std::vector<Query> queries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Query> queries_;
};

}  // namespace veskar::flow::testing
