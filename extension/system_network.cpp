// The real network layers behind the session manager.
#include "extension/system_network.h"

#include <errno.h>

#include <future>

#include "platform/flow/flow_host.h"
#include "platform/log.h"
#include "platform/net/tun_packet_flow.h"

namespace veskar::extension {
namespace {

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "network");
  return l;
}

ne::Error to_ne(const net::NetError& e) {
  return ne::Error{e.domain, e.code, e.description};
}

// Stands in when the tunnel device could not be made: reads never complete, writes fail.
class NoPacketFlow final : public net::PacketFlow {
 public:
  void read_packets(std::function<void(net::PacketBatch)>) override {}
  bool write_packets(std::span<const std::span<const std::uint8_t>>,
                     std::span<const std::uint32_t>) override {
    return false;
  }
};

}  // namespace

SystemNetwork::SystemNetwork(dispatch::Queue& queue, std::filesystem::path resolverFile)
    : noFlow_(std::make_unique<NoPacketFlow>()) {
  // Offloads: the kernel hands over and takes whole runs of one flow (tun_splitter, tun_coalescer).
  auto device = net::TunDevice::create(net::kTunnelInterface, /*offloads=*/true);
  if (device) {
    device_ = std::move(device).value();
    auto flow = net::TunPacketFlow::create(device_);
    if (flow) {
      flow_ = std::move(flow).value();
    } else {
      logger().error("network: no packet flow: " + flow.error().description);
    }
  } else {
    logger().error("network: no tunnel device: " + device.error().description);
  }
  net::NetworkSettingsApplierOptions options;
  options.completions = queue.executor();
  options.resolver_file = std::move(resolverFile);
  auto applier = net::make_network_settings_applier(options);
  if (applier) {
    applier_ = std::move(applier).value();
    // Ahead of every session's settings: the applier takes its calls in order.
    applier_->apply(std::nullopt, [](std::optional<net::NetError> error) {
      if (error) logger().error("network: leftovers of an earlier run: " + error->description);
    });
  } else {
    applierError_ = applier.error();
    logger().error("network: settings cannot be applied: " + applier.error().description);
  }
  if (auto r = flow::remove_stale_interception(); !r) {
    logger().error("network: split tunnelling's leftovers: " + r.error().description);
  }
  auto ks = net::make_kill_switch();
  if (ks) {
    killSwitch_ = std::move(ks).value();
  } else {
    logger().error("network: no kill switch: " + ks.error().description);
  }
}

SystemNetwork::~SystemNetwork() = default;

bool remove_service_network_state(const std::filesystem::path& resolverFile) {
  bool clean = true;
  net::NetworkSettingsApplierOptions options;
  options.resolver_file = resolverFile;
  auto applier = net::make_network_settings_applier(options);
  if (applier) {
    std::promise<std::optional<net::NetError>> done;
    (*applier)->apply(std::nullopt, [&](std::optional<net::NetError> e) { done.set_value(e); });
    if (auto error = done.get_future().get()) {
      logger().error("network: " + error->description);
      clean = false;
    }
  } else {
    logger().error("network: " + applier.error().description);
    clean = false;
  }
  if (auto r = flow::remove_stale_interception(); !r) {
    logger().error("network: " + r.error().description);
    clean = false;
  }
  auto ks = net::make_kill_switch();
  auto off = ks ? (*ks)->disable() : Result<void, net::NetError>(err(ks.error()));
  if (!off) {
    logger().error("network: kill switch: " + off.error().description);
    clean = false;
  }
  return clean;
}

void SystemNetwork::applySettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                                  std::function<void(std::optional<ne::Error>)> completion) {
  if (!applier_) {
    // Clearing what was never applied succeeds; applying cannot.
    if (!settings) return completion(std::nullopt);
    return completion(to_ne(*applierError_));
  }
  std::optional<net::TunnelNetworkSettings> copy;
  if (settings) copy = *settings;
  applier_->apply(std::move(copy),
                  [completion = std::move(completion)](std::optional<net::NetError> error) {
                    completion(error ? std::optional<ne::Error>(to_ne(*error)) : std::nullopt);
                  });
}

net::PacketFlow& SystemNetwork::packetFlow() {
  return flow_ ? *flow_ : *noFlow_;
}

void SystemNetwork::setKillSwitch(std::optional<ne::KillSwitchMode> mode) {
  killSwitchMode_ = mode;
  if (!killSwitch_) {
    if (mode) logger().error("network: a profile asks for the kill switch, which is unavailable");
    return;
  }
  net::KillSwitchOptions options;
  if (mode) {
    options.allow_local_networks = mode->allowLocalNetworks;
    options.local_networks = localNetworks_;
  }
  Result<void, net::NetError> result = mode ? killSwitch_->enable(options) : killSwitch_->disable();
  if (!result) logger().error("network: kill switch: " + result.error().description);
}

void SystemNetwork::setLocalNetworks(std::vector<net::IpPrefix> networks) {
  if (networks == localNetworks_) return;
  localNetworks_ = std::move(networks);
  if (killSwitchMode_ && killSwitchMode_->allowLocalNetworks) setKillSwitch(killSwitchMode_);
}

}  // namespace veskar::extension
