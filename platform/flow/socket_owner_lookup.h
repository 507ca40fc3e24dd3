// The flow owner lookup of this machine: the kernel's socket tables for the socket, /proc for
// the process holding it and the program that process runs.
#pragma once

#include <filesystem>
#include <mutex>

#include "platform/flow/flow_owner.h"
#include "platform/flow/process_table.h"

namespace veskar::flow {

class SocketOwnerLookup : public FlowOwnerLookup {
 public:
  explicit SocketOwnerLookup(std::filesystem::path proc_root = "/proc");

  // Looks in the calling thread's network namespace.
  FlowMetadata metadata(FlowProtocol protocol, const FlowEndpoint& source,
                        const FlowEndpoint& destination) override;

 private:
  std::mutex mutex_;  // guards the process table's socket cache
  ProcessTable processes_;
};

}  // namespace veskar::flow
