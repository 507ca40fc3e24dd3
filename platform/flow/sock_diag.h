// Finds a program's TCP or UDP socket in the kernel's socket tables (NETLINK_SOCK_DIAG): the
// socket's inode and owning uid, from the two ends as that socket sees them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/flow/flow_owner.h"

namespace veskar::flow {

struct SocketId {
  std::uint64_t inode = 0;
  uid_t uid = 0;
  bool operator==(const SocketId&) const = default;
};

// Looks in the calling thread's network namespace. A TCP socket is found by its exact four-tuple;
// a UDP socket by its local port and address (a wildcard bind counts) and, when it is connected,
// its peer. An IPv4 flow also finds a dual-stack IPv6 socket. None when nothing matches.
std::optional<SocketId> find_socket(FlowProtocol protocol, const FlowEndpoint& source,
                                    const FlowEndpoint& destination);

}  // namespace veskar::flow
