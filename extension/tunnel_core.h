// The provider's view of its session's tunnel core: the operations it calls, so that tests can
// script a core; the real one forwards to CoreController.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/core_interface.h"

namespace veskar {

class TunnelCore {
 public:
  virtual ~TunnelCore() = default;
  virtual void set_relays(std::vector<RelayConfig> relays) = 0;
  virtual void set_wg_device(std::optional<WgDevice> device) = 0;
  virtual void set_kill_switch(bool enabled) = 0;
  virtual void connect(std::string relay_id) = 0;
  virtual void disconnect() = 0;
  virtual void path_changed() = 0;
  virtual void network_available() = 0;
  virtual void add_access_tokens(std::vector<std::string> tokens) = 0;
  virtual std::vector<StoredToken> take_access_tokens(std::uint32_t max) = 0;
  virtual std::uint32_t access_token_count() const = 0;
  virtual SessionStats session_stats() const = 0;
  virtual void attach_packet_flow(std::shared_ptr<PacketFlow> flow) = 0;
  virtual void send_packets(PooledBurst packets) = 0;
  // The controller behind it, for the token client's batches; none in tests.
  virtual std::shared_ptr<CoreController> controller() const = 0;
};

// Makes the session's core with the provider's hooks and the kill switch.
using TunnelCoreFactory = std::function<std::shared_ptr<TunnelCore>(
    std::shared_ptr<PlatformHooks> hooks, bool killSwitch)>;

// The real core over CoreController with the given transports.
std::shared_ptr<TunnelCore> make_tunnel_core(std::shared_ptr<PlatformHooks> hooks, bool killSwitch,
                                             CoreOptions options);

}  // namespace veskar
