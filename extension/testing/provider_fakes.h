// Test doubles for the packet tunnel provider: a scripted core, a token client answered by the
// test, and a host that records what the provider asks of the system.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/token_source.h"
#include "extension/tunnel_core.h"
#include "platform/dispatch/queue.h"
#include "platform/ne/provider.h"
#include "platform/net/testing/fake_packet_flow.h"
#include "platform/net/tunnel_network_settings.h"

namespace veskar::testing {

class FakeCore final : public TunnelCore {
 public:
  explicit FakeCore(std::shared_ptr<PlatformHooks> hooks, bool killSwitch)
      : hooks(std::move(hooks)), killSwitch(killSwitch) {}

  void set_relays(std::vector<RelayConfig> r) override { relays = std::move(r); }
  void set_wg_device(std::optional<WgDevice> d) override { device = std::move(d); }
  void set_kill_switch(bool enabled) override { killSwitch = enabled; }
  void connect(std::string relay) override { connects.push_back(std::move(relay)); }
  void disconnect() override { ++disconnects; }
  void path_changed() override { calls.push_back("path_changed"); }
  void network_available() override { calls.push_back("network_available"); }
  void add_access_tokens(std::vector<std::string> tokens) override {
    for (auto& t : tokens) pool.push_back(std::move(t));
  }
  std::vector<StoredToken> take_access_tokens(std::uint32_t max) override;
  std::uint32_t access_token_count() const override {
    return static_cast<std::uint32_t>(pool.size());
  }
  SessionStats session_stats() const override { return stats; }
  void attach_packet_flow(std::shared_ptr<PacketFlow> f) override { flow = std::move(f); }
  void send_packets(PooledBurst packets) override {
    for (std::size_t i = 0; i < packets->size(); ++i) {
      sent.emplace_back((*packets)[i].begin(), (*packets)[i].end());
    }
  }
  std::shared_ptr<CoreController> controller() const override { return nullptr; }

  // What the real core does: settings, then the state.
  void report(CoreState state, bool mustBlock = false,
              std::optional<NetworkSettings> settings = std::nullopt) {
    if (settings) hooks->set_network_settings(std::move(settings));
    hooks->state_changed(std::move(state), mustBlock);
  }

  std::shared_ptr<PlatformHooks> hooks;
  bool killSwitch;
  std::vector<RelayConfig> relays;
  std::optional<WgDevice> device;
  std::vector<std::string> connects;
  int disconnects = 0;
  std::vector<std::string> calls;
  std::vector<std::string> pool;  // header values, oldest first
  std::string poolKeyId = "k1";
  SessionStats stats;
  std::shared_ptr<PacketFlow> flow;
  std::vector<Bytes> sent;
};

class FakeTokens final : public TokenSource {
 public:
  explicit FakeTokens(dispatch::Queue& queue) : queue_(queue) {}

  struct Request {
    std::shared_ptr<TunnelCore> core;
    bool armWatchdog = false;
    Completion completion;
  };

  void refill(const std::shared_ptr<TunnelCore>& core, const std::optional<ValueDictionary>&,
              bool armWatchdog, Completion completion) override;
  bool inFlight() const override { return !open.empty(); }
  Date notBefore() const override { return notBefore_; }
  void setNotBefore(Date date) override { notBefore_ = date; }
  std::optional<SecretString> currentCredential() const override {
    if (!credential) return std::nullopt;
    return SecretString(*credential);
  }

  // Answers the oldest open request on the provider's queue; `tokens` are first added to the
  // requesting core (as the batch would).
  void answer(Outcome outcome, std::vector<std::string> tokens = {});

  std::optional<Outcome> immediate;  // answer every refill at once with this (skipped etc.)
  std::optional<std::string> credential = std::string("credential-1");
  std::deque<Request> open;
  int requests = 0;
  std::vector<bool> watchdogs;

 private:
  dispatch::Queue& queue_;
  Date notBefore_ = Date::distantPast();
};

class FakeHost final : public ne::ProviderHost {
 public:
  ne::Profile profile() const override { return profileValue; }
  void setTunnelNetworkSettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                                std::function<void(std::optional<ne::Error>)> completion) override {
    applied.push_back(settings ? std::optional(*settings) : std::nullopt);
    completions.push_back(std::move(completion));
  }
  net::PacketFlow& packetFlow() override { return flow; }
  void setReasserting(bool r) override {
    reasserting.push_back(r);
    events.push_back(r ? "reasserting" : "not reasserting");
  }
  void cancelTunnelWithError(std::optional<ne::Error> error) override {
    cancels.push_back(std::move(error));
    events.push_back("cancel");
  }

  ne::Profile profileValue;
  std::vector<std::optional<net::TunnelNetworkSettings>> applied;
  std::vector<std::function<void(std::optional<ne::Error>)>> completions;
  net::testing::FakePacketFlow flow;
  std::vector<bool> reasserting;
  std::vector<std::optional<ne::Error>> cancels;
  std::vector<std::string> events;  // the two calls above, in order
};

}  // namespace veskar::testing
