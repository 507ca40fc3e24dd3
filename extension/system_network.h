// The session manager's network side on the real layers of platform/net: the tunnel device and
// its packet flow, the rtnetlink settings applier and the nftables kill switch. A layer that
// cannot be set up is logged; its calls then fail (settings) or report (kill switch). Made at the
// service's start, before any session, it first takes away what a run that ended without
// cleaning up left: the tunnel's routes, rules and addresses, the resolver file, and split
// tunnelling's interception (the kill switch is the session manager's to keep or lift).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ne/session_network.h"
#include "platform/net/kill_switch.h"
#include "platform/net/network_settings_applier.h"
#include "platform/net/packet_flow.h"
#include "platform/net/tun_device.h"

namespace veskar::extension {

// Takes away everything the service puts on the machine, the kill switch included, and returns
// once done: for the package's removal, when no service will run again to lift it. Failures are
// logged; false when any step failed.
bool remove_service_network_state(const std::filesystem::path& resolverFile);

class SystemNetwork final : public ne::SessionNetwork {
 public:
  // Completions of the applier run on `queue`; `resolverFile` is the one the tunnel's resolvers
  // go to when systemd-resolved does not run.
  SystemNetwork(dispatch::Queue& queue, std::filesystem::path resolverFile);
  ~SystemNetwork() override;

  void applySettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                     std::function<void(std::optional<ne::Error>)> completion) override;
  net::PacketFlow& packetFlow() override;
  void setKillSwitch(std::optional<ne::KillSwitchMode> mode) override;
  // The networks attached to the machine's interfaces, which the kill switch lets through when
  // local networks are allowed; an installed kill switch follows a change at once.
  void setLocalNetworks(std::vector<net::IpPrefix> networks);

 private:
  std::shared_ptr<net::TunDevice> device_;
  std::unique_ptr<net::PacketFlow> flow_;
  std::unique_ptr<net::PacketFlow> noFlow_;
  std::unique_ptr<net::NetworkSettingsApplier> applier_;
  std::optional<net::NetError> applierError_;
  std::unique_ptr<net::KillSwitch> killSwitch_;
  std::optional<ne::KillSwitchMode> killSwitchMode_;
  std::vector<net::IpPrefix> localNetworks_;
};

}  // namespace veskar::extension
