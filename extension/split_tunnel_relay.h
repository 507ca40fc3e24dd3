// What every relay of the split-tunnelling proxy shares: how its outgoing sockets are bound to a
// path, the interface the proxy keeps, re-checks and closes relays through, and the log.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "platform/log.h"
#include "shared/flow_source.h"
#include "shared/split_tunnel_decision.h"

namespace veskar::extension {

inline constexpr const char* kSplitLogSubsystem = "com.veskar.mac.direct.tunnel";
inline constexpr const char* kSplitLogCategory = "split";
const log::Logger& splitLog();

// How a relay's outgoing socket is tied to a path.
struct RelayBind {
  enum class Kind {
    interface,     // leave through this physical interface
    localAddress,  // leave from this local address (the tunnel's inner address)
    system,        // the system's routing decides
  };
  Kind kind = Kind::system;
  std::string value;  // the interface name or the address text

  static RelayBind interface(std::string name) { return {Kind::interface, std::move(name)}; }
  static RelayBind localAddress(std::string a) { return {Kind::localAddress, std::move(a)}; }
  static RelayBind system() { return {Kind::system, {}}; }
  bool operator==(const RelayBind&) const = default;

  // Sets up a fresh socket before it connects: the mark that keeps it out of the interception
  // (and, for the physical interface, out of the tunnel), and the device or local address.
  std::error_code apply(int fd) const;
};

// "posix <errno>", the text the relays' close and drop reasons carry.
std::string networkErrorText(const std::error_code& error);

class SplitTunnelRelay {
 public:
  virtual ~SplitTunnelRelay() = default;
  virtual FlowRoute route() const = 0;
  virtual const std::optional<FlowSource>& source() const = 0;
  virtual FlowDestination destination() const = 0;
  // Ends the relay and its flow, asynchronously on the relay's own thread.
  virtual void close() = 0;
};

}  // namespace veskar::extension
