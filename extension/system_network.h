// The session manager's network side on the real layers of platform/net: the tunnel device and
// its packet flow, the rtnetlink settings applier and the nftables kill switch. A layer that
// cannot be set up is logged; its calls then fail (settings) or report (kill switch).
#pragma once

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/ne/session_network.h"
#include "platform/net/kill_switch.h"
#include "platform/net/network_settings_applier.h"
#include "platform/net/packet_flow.h"
#include "platform/net/tun_device.h"

namespace veskar::extension {

class SystemNetwork final : public ne::SessionNetwork {
 public:
  // Completions of the applier run on `queue`.
  explicit SystemNetwork(dispatch::Queue& queue);
  ~SystemNetwork() override;

  void applySettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                     std::function<void(std::optional<ne::Error>)> completion) override;
  net::PacketFlow& packetFlow() override;
  void setKillSwitch(std::optional<ne::KillSwitchMode> mode) override;

 private:
  std::shared_ptr<net::TunDevice> device_;
  std::unique_ptr<net::PacketFlow> flow_;
  std::unique_ptr<net::PacketFlow> noFlow_;
  std::unique_ptr<net::NetworkSettingsApplier> applier_;
  std::optional<net::NetError> applierError_;
  std::unique_ptr<net::KillSwitch> killSwitch_;
};

}  // namespace veskar::extension
