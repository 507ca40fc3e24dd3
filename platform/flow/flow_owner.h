// Who opened a flow: the process behind an intercepted socket (pid, start time, executable) as
// the kernel and /proc report it, and the metadata the flow host hands the proxy with each flow.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace veskar::flow {

enum class FlowProtocol : std::uint8_t { Tcp, Udp };

struct FlowEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const FlowEndpoint&) const = default;
  auto operator<=>(const FlowEndpoint&) const = default;
};

// One process image. A pid alone is not enough: pids are reused, and exec keeps the pid (and its
// start time) while the program changes, so the executable's identity is part of the record.
struct FlowOwner {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
  std::uint64_t exe_device = 0;  // st_dev of /proc/<pid>/exe
  std::uint64_t exe_inode = 0;   // st_ino of /proc/<pid>/exe
  std::string exe_path;          // target of /proc/<pid>/exe, " (deleted)" kept when present

  bool operator==(const FlowOwner&) const = default;

  // The audit-token stand-in: every field above in a fixed byte layout, so that equal tokens
  // mean the same process running the same executable.
  std::vector<std::uint8_t> audit_token() const;
  static std::optional<FlowOwner> from_audit_token(std::span<const std::uint8_t> token);
};

// What the flow host hands the proxy with each new flow.
struct FlowMetadata {
  FlowProtocol protocol = FlowProtocol::Tcp;
  FlowEndpoint remote;                            // where the program was connecting or sending
  std::optional<FlowOwner> owner;                 // none when the socket's owner was not found
  std::optional<std::string> signing_identifier;  // desktop-file id or executable name

  bool operator==(const FlowMetadata&) const = default;

  std::optional<std::vector<std::uint8_t>> audit_token() const {
    if (!owner) return std::nullopt;
    return owner->audit_token();
  }
  std::optional<pid_t> pid() const {
    if (!owner) return std::nullopt;
    return owner->pid;
  }
};

// Finds the owner of a program's socket from the flow's two ends as the program's socket sees
// them: `source` is its own address and port, `destination` the address it sent to (the original
// destination of an intercepted flow). Called on the proxy's queue; blocking, short.
class FlowOwnerLookup {
 public:
  virtual ~FlowOwnerLookup() = default;
  virtual FlowMetadata metadata(FlowProtocol protocol, const FlowEndpoint& source,
                                const FlowEndpoint& destination) = 0;
};

}  // namespace veskar::flow
