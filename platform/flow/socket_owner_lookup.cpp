// Socket -> inode (sock_diag) -> pid (/proc/*/fd) -> program image and identifier.
#include "platform/flow/socket_owner_lookup.h"

#include "platform/flow/app_identifier.h"
#include "platform/flow/sock_diag.h"

namespace veskar::flow {

// Chains the kernel's socket query, the search for the holding process and the read of its image.
// Each step needs the one before, and the first that fails ends the chain with the fields filled
// so far.
SocketOwnerLookup::SocketOwnerLookup(std::filesystem::path proc_root)
    : processes_(std::move(proc_root)) {}

FlowMetadata SocketOwnerLookup::metadata(FlowProtocol protocol, const FlowEndpoint& source,
                                         const FlowEndpoint& destination) {
  FlowMetadata out;
  out.protocol = protocol;
  out.remote = destination;
  const auto socket = find_socket(protocol, source, destination);
  if (!socket) return out;
  // The socket query above shares no state and runs unlocked; the process search changes its
  // caches.
  std::lock_guard lock(mutex_);
  const auto pid = processes_.pid_of_socket(socket->inode, socket->uid);
  if (!pid) return out;
  out.owner = processes_.owner(*pid);
  if (out.owner) {
    out.signing_identifier = app_identifier(processes_.cgroup(*pid), out.owner->exe_path);
  }
  return out;
}

}  // namespace veskar::flow
