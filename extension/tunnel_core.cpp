// The real tunnel core seam: a thin forwarder to CoreController.
#include "extension/tunnel_core.h"

namespace veskar {
namespace {

// Keeps no session state of its own: each call goes straight to the controller, and results come
// back unchanged. Arguments taken by value are moved on, so lists, tokens and packet bursts are
// not copied again here.
class ControllerCore final : public TunnelCore {
 public:
  // The forwarders use the pointer without a null check, so a controller must be given.
  explicit ControllerCore(std::shared_ptr<CoreController> c) : c_(std::move(c)) {}
  void set_relays(std::vector<RelayConfig> relays) override { c_->set_relays(std::move(relays)); }
  void set_wg_device(std::optional<WgDevice> device) override {
    c_->set_wg_device(std::move(device));
  }
  void set_kill_switch(bool enabled) override { c_->set_kill_switch(enabled); }
  void connect(std::string relay_id) override { c_->connect(std::move(relay_id)); }
  void disconnect() override { c_->disconnect(); }
  void path_changed() override { c_->path_changed(); }
  void network_available() override { c_->network_available(); }
  void add_access_tokens(std::vector<std::string> tokens) override {
    c_->add_access_tokens(std::move(tokens));
  }
  std::vector<StoredToken> take_access_tokens(std::uint32_t max) override {
    return c_->take_access_tokens(max);
  }
  std::uint32_t access_token_count() const override { return c_->access_token_count(); }
  SessionStats session_stats() const override { return c_->session_stats(); }
  void attach_packet_flow(std::shared_ptr<PacketFlow> flow) override {
    c_->attach_packet_flow(std::move(flow));
  }
  void send_packets(PooledBurst packets) override { c_->send_packets(std::move(packets)); }
  // Shares ownership: whoever holds the result keeps the controller alive even after this object
  // is gone.
  std::shared_ptr<CoreController> controller() const override { return c_; }

 private:
  std::shared_ptr<CoreController> c_;
};

}  // namespace

// The kill switch goes into the controller's creation, so its setting is handed over before a
// caller has a core to connect with; set_kill_switch serves later changes.
std::shared_ptr<TunnelCore> make_tunnel_core(std::shared_ptr<PlatformHooks> hooks, bool killSwitch,
                                             CoreOptions options) {
  return std::make_shared<ControllerCore>(
      CoreController::create(std::move(hooks), killSwitch, std::move(options)));
}

}  // namespace veskar
