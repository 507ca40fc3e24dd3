// The network side of a session as the session manager drives it: the tunnel's settings, its
// packet flow and the kill switch. The daemon wires the real layers of platform/net behind it;
// tests use a recording fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/ne/error.h"

namespace veskar::net {
struct TunnelNetworkSettings;
class PacketFlow;
}  // namespace veskar::net

namespace veskar::ne {

struct KillSwitchMode {
  bool allowLocalNetworks = false;
  bool operator==(const KillSwitchMode&) const = default;
};

class SessionNetwork {
 public:
  virtual ~SessionNetwork() = default;
  // Applies settings, or with nullptr removes them; completions in call order, any thread.
  virtual void applySettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                             std::function<void(std::optional<Error>)> completion) = 0;
  virtual net::PacketFlow& packetFlow() = 0;
  // Blocks all traffic outside the tunnel (mode given) or lifts the block (nothing).
  virtual void setKillSwitch(std::optional<KillSwitchMode> mode) = 0;
};

}  // namespace veskar::ne
