// The split-tunnelling proxy provider: start and stop, the physical path, flow admission, the
// relay registry, the decision counters and the policy message.
#include "extension/split_tunnel_proxy_provider.h"

#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "extension/physical_reach.h"
#include "extension/split_tunnel_relay.h"
#include "extension/split_tunnel_runtime.h"
#include "extension/split_tunnel_tcp_relay.h"
#include "extension/split_tunnel_udp_relay.h"
#include "platform/dispatch/serial_queue.h"
#include "shared/json_fields.h"
#include "shared/split_tunnel_decision.h"
#include "shared/split_tunnel_policy.h"

namespace veskar::extension {

namespace {

using nlohmann::json;
namespace D = SplitTunnelDecision;
namespace C = DestinationClassifier;

// Fallback for when the options bring no lookup: it fills in protocol and destination and leaves
// both optional fields empty, so identity() finds no signing identifier and yields no source
// unless the options supply their own `identify`.
class NoOwnerLookup : public flow::FlowOwnerLookup {
 public:
  flow::FlowMetadata metadata(flow::FlowProtocol protocol, const flow::FlowEndpoint&,
                              const flow::FlowEndpoint& destination) override {
    return {protocol, destination, std::nullopt, std::nullopt};
  }
};

class SplitTunnelProxyProvider : public ne::Provider,
                                 public flow::FlowHandler,
                                 public std::enable_shared_from_this<SplitTunnelProxyProvider> {
 public:
  // Member order matters here: runtime_ is chosen by reading options_, so options_ has to be
  // declared, and thus initialised, before it. The queue is held by shared_ptr because relay close
  // callbacks keep their own reference to it.
  SplitTunnelProxyProvider(ne::ProviderHost& host, SplitTunnelProxyOptions options)
      : host_(host),
        options_(std::move(options)),
        runtime_(options_.runtime ? *options_.runtime : SplitTunnelRuntime::shared()),
        queue_(std::make_shared<dispatch::SerialQueue>("com.veskar.split-tunnel")) {
    // Points into this object, so the provider must stay at one address for as long as the lookup
    // is in use.
    if (!options_.lookup) options_.lookup = &noOwner_;
    // Made here, in the thread and namespace the provider is created in.
    admission_ = std::make_unique<dispatch::ConcurrentPool>("com.veskar.split-tunnel.admission",
                                                            kAdmissionThreads);
  }

  ~SplitTunnelProxyProvider() override {
    teardown();
    // Blocks already queued finish before the fields they touch go; later ones do nothing.
    queue_->sync([] {});
    alive_.reset();
  }

  // Completes exactly once on each route: with an error for a missing policy, a failed host or a
  // refused interception, otherwise with nullopt once interception is on.
  void startTunnel(std::optional<ValueDictionary>, ne::StartCompletion completion) override {
    auto profile = host_.profile();
    std::optional<SplitTunnelPolicy> policy;
    if (profile.protocolConfiguration)
      policy = SplitTunnelPolicy::usableFromConfiguration(
          profile.protocolConfiguration->providerConfiguration);
    if (!policy) {
      splitLog().error("split: no usable policy in the configuration");
      completion(ne::Error{kSplitTunnelErrorDomain, 1, {}});
      return;
    }
    // Set before the monitor starts, because physicalPathChanged() reads the policy to decide on
    // IPv6 refusal and the first path may arrive at once.
    queue_->sync([&] { policy_ = policy; });

    // A factory in the options replaces the system monitor entirely, even if it returns null.
    // Starting without a monitor is allowed: physical_ then stays empty, and flows meant for the
    // direct route are left to the system.
    auto monitor = options_.pathMonitor ? options_.pathMonitor() : nullptr;
    if (!options_.pathMonitor) {
      if (auto m = net::make_path_monitor()) monitor = std::move(*m);
    }
    if (monitor) {
      // A path event may still be waiting on the queue when the provider goes, so the callback
      // holds only a weak token and checks it before using `this`.
      std::weak_ptr<bool> alive = alive_;
      monitor->start(queue_->executor(), [this, alive](const net::NetworkPath& path) {
        if (alive.lock()) physicalPathChanged(path);
      });
      monitor_ = std::move(monitor);
    }

    // Run on the admission pool so that the start does not wait for it.
    if (options_.prepare) admission_->async(options_.prepare);

    // The proxy's network settings: every outbound TCP and UDP flow of other programs.
    auto flowHost = flow::FlowHost::create(*options_.lookup, {options_.lanes});
    if (!flowHost) {
      completion(
          ne::Error{kSplitTunnelErrorDomain, flowHost.error().code, flowHost.error().description});
      return;
    }
    auto& created = *flowHost;
    if (const auto& why = created->localFlowsUntold())
      splitLog().error("split: flows to local destinations are not counted: " + why->description);
    // Handler and flowHost_ are both in place before intercept(true). Without flowHost_,
    // admitTCP() and admitUDP() answer false, so the earliest flows would slip past the policy.
    // The raw pointer stays valid across the move, since only ownership changes hands.
    created->setHandler(this);
    hostForStop_ = created.get();
    queue_->sync([&] { flowHost_ = std::move(created); });
    splitLog().info("split: start, mode " + std::string(rawValue(policy->mode)) + ", strategy " +
                    std::string(rawValue(policy->strategy)) + ", " +
                    std::to_string(policy->apps.size()) + " apps");
    // On failure the half-built state is taken down before the caller hears of it, so no handler
    // or host is left behind.
    if (auto r = hostForStop_->intercept(true); !r) {
      teardown();
      completion(ne::Error{kSplitTunnelErrorDomain, r.error().code, r.error().description});
      return;
    }
    completion(std::nullopt);
  }

  // The order is the point: no new path events, no new flows, close the relays on the queue, wait
  // for their lanes, then destroy the host. Must not be called on the provider queue, which it
  // waits for.
  void stopTunnel(ne::StopReason reason, ne::Completion completion) override {
    splitLog().info("split: stop, reason " + std::to_string(static_cast<int>(reason)));
    if (monitor_) monitor_->cancel();
    stopAdmission();
    queue_->sync([this] { closeAllRelays(); });
    // Every close() above was queued on a lane; this returns after all of them ran.
    if (hostForStop_) hostForStop_->drain();
    teardown();
    // Comes after teardown(), whose wait on the queue lets a path change already queued run first;
    // otherwise that change could switch refusal back on after the stop.
    runtime_.setRefuseIPv6(false);
    completion();
  }

  // Anything but a JSON object is treated as an empty one: the policy stays as it is and the reply
  // is still sent. The reply is built after the message is applied, so `relaying` no longer
  // includes relays the new policy has just ended.
  void handleAppMessage(Bytes message, ne::MessageReply reply) override {
    json j = json_fields::parse(message);
    if (!j.is_object()) j = json::object();
    queue_->async([this, j = std::move(j), reply = std::move(reply)] {
      applyMessage(j);
      if (!reply) return;
      json decisions = json::object();
      for (const auto& [app, counters] : counts_) decisions[app] = counters;
      json out{{"relaying", relays_.size()}, {"decisions", decisions}};
      std::string text = json_fields::dump(out);
      reply(Bytes(text.begin(), text.end()));
    });
  }

  // Flow host, on its offer threads. A flow waits for its own source only: the check runs on an
  // admission thread, the decision on the queue.
  void newTcpFlow(std::shared_ptr<flow::TcpAppFlow> flow, flow::Verdict verdict) override {
    const auto& metadata = flow->metadata;
    admit(metadata, [this, flow, verdict](std::optional<FlowSource> source) {
      verdict(admitTCP(flow, source));
    });
  }
  // Left to the system by the interception, yet decided `passThrough` and counted as such.
  void localFlow(const flow::FlowMetadata& metadata) override {
    const char* proto = metadata.protocol == flow::FlowProtocol::Tcp ? "tcp" : "udp";
    // There is no verdict to give, only a count. Without a policy nothing is counted, matching
    // admitTCP() and admitUDP(), which return before their tally in that case.
    admit(metadata, [this, proto](std::optional<FlowSource> source) {
      if (policy_) tally(source, FlowAction::passThrough(), proto);
    });
  }
  void newUdpFlow(std::shared_ptr<flow::UdpAppFlow> flow, flow::Verdict verdict) override {
    const auto& metadata = flow->metadata();
    admit(metadata, [this, flow, verdict](std::optional<FlowSource> source) {
      verdict(admitUDP(flow, source));
    });
  }

 private:
  // Admission: `decide` runs on the queue with the flow's source.
  void admit(const flow::FlowMetadata& metadata,
             std::function<void(std::optional<FlowSource>)> decide) {
    // `known` is asked on the offering thread and spares the flow a trip through the admission
    // pool when it has an answer. Either way `decide` ends up on the queue, which is what lets it
    // use policy_, relays_ and counts_ without a lock.
    if (options_.known) {
      if (auto source = options_.known(metadata)) {
        queue_->async(
            [decide = std::move(decide), source = std::move(*source)] { decide(source); });
        return;
      }
    }
    // The metadata is copied because the caller's reference need not outlive this call, while the
    // check runs later on another thread.
    admission_->async([this, metadata, decide = std::move(decide)]() mutable {
      auto source = identity(metadata);
      queue_->async([decide = std::move(decide), source = std::move(source)] { decide(source); });
    });
  }

  // No flow is offered after this returns, and every check under way has queued its decision.
  void stopAdmission() {
    // The handler goes first: a flow offered after the pool is gone would make admit() use a null
    // pool.
    if (hostForStop_) hostForStop_->setHandler(nullptr);
    admission_.reset();
  }

  // Shared by stop, failed start and destructor, so it has to bear repetition: a second run finds
  // a null host, no pool and an empty registry. It waits on the queue and must not be called from
  // it.
  void teardown() {
    if (monitor_) monitor_->cancel();
    stopAdmission();
    // Relays live on the host's lanes: they end there before they stop. The field changes on
    // the queue, where admission and relay ends read it.
    std::unique_ptr<flow::FlowHost> host;
    queue_->sync([&] {
      closeAllRelays();
      host = std::move(flowHost_);
    });
    hostForStop_ = nullptr;
    // Destroyed outside the queue block on purpose. A relay lane may be waiting for the queue in
    // bindForPeer(); holding the queue while the lanes wind down could leave both waiting for each
    // other.
    host.reset();
  }

  // A message without policy text, or with an unusable policy, changes nothing. Running on the
  // queue means no flow is admitted between the policy swap and the sweep of running relays.
  void applyMessage(const json& j) {
    auto text = json_fields::string(j, SplitTunnelPolicy::messageKey);
    if (!text.value) return;
    Value value(*text.value);
    auto policy = SplitTunnelPolicy::usableFromMessageValue(&value);
    if (!policy) return;
    policy_ = policy;
    std::vector<std::shared_ptr<SplitTunnelRelay>> ended;
    for (auto it = relays_.begin(); it != relays_.end();) {
      const auto& r = it->second.relay;
      if (D::keepsRelaying(r->route(), *policy_, r->source(), r->destination())) {
        ++it;
        continue;
      }
      // The shared pointer is copied before erase() destroys the entry `r` refers to. Relays are
      // closed only after the loop, once they have left the registry, so their close callbacks
      // find no entry and return.
      ended.push_back(r);
      it = relays_.erase(it);
    }
    for (auto& r : ended) r->close();
    splitLog().info("split: policy replaced, closed " + std::to_string(ended.size()) +
                    " relayed flows");
  }

  void closeAllRelays() {
    // The registry is emptied before any close(), so a callback arriving later has nothing to
    // remove. clear() is needed because a moved-from map is only guaranteed to be valid, not
    // empty.
    auto all = std::move(relays_);
    relays_.clear();
    for (auto& [key, entry] : all) entry.relay->close();
  }

  // Handles a relay that ended by itself. If the provider closed it, the entry is already gone and
  // this does nothing.
  void relayClosed(const void* key) {
    auto it = relays_.find(key);
    if (it == relays_.end()) return;
    auto entry = std::move(it->second);
    relays_.erase(it);
    // Released on its lane, where its sockets live.
    if (flowHost_) asio::post(entry.lane, [relay = std::move(entry.relay)] {});
  }

  // The token is checked twice: on the calling thread before `this` is used to queue work, and
  // again on the queue, because the provider may go in between. `key` serves only as an identity
  // and is never dereferenced.
  std::function<void()> onCloseFor(const void* key) {
    std::weak_ptr<bool> alive = alive_;
    auto queue = queue_;
    return [this, alive, queue, key] {
      if (!alive.lock()) return;
      queue->async([this, alive, key] {
        if (alive.lock()) relayClosed(key);
      });
    };
  }

  void physicalPathChanged(const net::NetworkPath& path) {
    auto reading = physical_path::read(path);
    physical_ = reading.interface;
    reach_ = reading.reach;
    // Refuses IPv6 only if the physical network lacks it and the policy names at least one app.
    // With v4 only and two apps the flag is true; with v4 only and no apps it is false.
    runtime_.setRefuseIPv6(!reach_.v6 && policy_ && !policy_->apps.empty());
    splitLog().debug("split: physical " + physical_.value_or("none") + ": v4 " +
                     std::to_string(reach_.v4) + ", v6 " + std::to_string(reach_.v6) +
                     " (v6 gateway " + std::to_string(reading.v6Gateway) + ", global v6 " +
                     std::to_string(reading.globalV6) + ", " + std::to_string(reading.gateways) +
                     " gateways)");
  }

  bool physicalReaches(const std::string& host) const {
    if (C::ipv4Bytes(C::unwrappedHost(host))) return reach_.v4;
    if (host.find(':') != std::string::npos) return reach_.v6;
    return reach_.v4 || reach_.v6;
  }

  // Picks the tunnel's own address in the destination's family; empty when the tunnel has none for
  // that family.
  std::optional<std::string> innerAddressFor(const std::string& host,
                                             const SplitTunnelRuntime::Snapshot& s) const {
    return C::unwrappedHost(host).find(':') != std::string::npos ? s.innerV6 : s.innerV4;
  }

  // Runs on admission threads, so it may read options_ but no queue state. Without `identify`, a
  // signing identifier alone gives a source marked unverified, and a missing one gives no source.
  std::optional<FlowSource> identity(const flow::FlowMetadata& metadata) const {
    if (options_.identify) return options_.identify(metadata);
    if (!metadata.signing_identifier) return std::nullopt;
    return FlowSource{*metadata.signing_identifier, FlowSigner::unverified(), std::nullopt};
  }

  // Counters are keyed by app, then by protocol and action joined with a dot. Flows without a
  // source share the "?" entry, and a new counter starts from zero.
  void tally(const std::optional<FlowSource>& source, FlowAction action, const char* proto) {
    std::string app = source ? source->signingIdentifier : "?";
    counts_[app][std::string(proto) + "." + std::string(action.counterName())] += 1;
  }

  // Returns false to leave the flow to the system and true to claim it. A direct flow the physical
  // network can't reach is left to the system, whereas a tunnel flow without an inner address is
  // claimed and closed, so it never goes out beside the tunnel. For example, 2001:db8::1 on the
  // tunnel route with only innerV4 set gives no bind, hence claimAndClose() and true.
  bool admitTCP(const std::shared_ptr<flow::TcpAppFlow>& flow,
                const std::optional<FlowSource>& source) {
    if (!policy_ || !flowHost_) return false;
    auto snapshot = runtime_.snapshot();
    std::string host = flow->metadata.remote.address.to_string();
    auto destination = C::classify(host, snapshot.resolvers);
    auto action = D::action(*policy_, source, destination, true, snapshot.up);
    tally(source, action, "tcp");
    if (action.kind == FlowAction::Kind::passThrough) return false;
    std::optional<RelayBind> bind;
    if (action.isRelay(FlowRoute::direct)) {
      if (physical_ && physicalReaches(host)) bind = RelayBind::interface(*physical_);
      if (!bind) return false;
    } else if (action.isRelay(FlowRoute::tunnel)) {
      if (auto inner = innerAddressFor(host, snapshot)) bind = RelayBind::localAddress(*inner);
    }
    if (!bind) {
      claimAndClose(flow);
      return true;
    }
    const void* key = flow.get();
    auto relay = std::make_shared<SplitTunnelTCPRelay>(action.route, source, destination, flow,
                                                       onCloseFor(key));
    // The close callback has to pass through this same queue, so it can't look for the entry
    // before it is stored. The start is posted because the relay's sockets belong to its lane.
    relays_[key] = {relay, relay->executor()};
    asio::ip::tcp::endpoint remote(flow::to_asio(flow->metadata.remote.address),
                                   flow->metadata.remote.port);
    asio::post(relay->executor(), [relay, bind = *bind, remote] { relay->start(bind, remote); });
    return true;
  }

  void claimAndClose(const std::shared_ptr<flow::TcpAppFlow>& flow) {
    // Posted to the socket's own executor, since a socket must not be used from two threads at
    // once. The captured flow keeps it alive until then, and errors are ignored because the peer
    // may already have gone.
    asio::post(flow->socket.get_executor(), [flow] {
      std::error_code ignored;
      flow->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      flow->socket.close(ignored);
    });
  }

  bool admitUDP(const std::shared_ptr<flow::UdpAppFlow>& flow,
                const std::optional<FlowSource>& source) {
    if (!policy_ || !flowHost_) return false;
    auto snapshot = runtime_.snapshot();
    std::string host = flow->metadata().remote.address.to_string();
    std::string port = std::to_string(flow->metadata().remote.port);
    auto destination = C::classify(host, snapshot.resolvers);
    FlowAction action = FlowAction::passThrough();
    // Every other destination keeps passThrough and is still counted below. Port 443 is treated as
    // QUIC, whose action also depends on whether the tunnel has an address in this family and
    // whether the physical path reaches the host.
    if (destination == FlowDestination::internet) {
      bool wants = D::wantsTunnel(*policy_, source);
      action = D::action(*policy_, source, FlowDestination::internet, true, snapshot.up);
      if (port == "443") {
        bool carries = snapshot.up && innerAddressFor(host, snapshot).has_value();
        bool directOK = physical_.has_value() && physicalReaches(host);
        action = D::quicAction(action, wants, carries, directOK);
      }
    }
    tally(source, action, "udp");
    std::string kind = host.find(':') == std::string::npos ? "v4"
                       : host.rfind("::ffff:", 0) == 0     ? "v4-mapped"
                       : host == "::"                      ? "any"
                                                           : "v6";
    splitLog().debug("split: udp flow (new API) " + action.description() + ", first endpoint " +
                     kind + ", reach v6 " + std::to_string(reach_.v6) + ", signer " +
                     (source ? std::string(source->signer.caseName().substr(0, 4)) : "nil"));
    if (action.kind == FlowAction::Kind::passThrough) return false;
    if (action.kind == FlowAction::Kind::drop) {
      // Its later datagrams belong to the closed flow: dropped, not offered and counted again.
      asio::post(flow->executor(), [flow] { flow->close(true); });
      return true;
    }
    if (action.isRelay(FlowRoute::direct) && (!physical_ || !physicalReaches(host))) return false;
    const void* key = flow.get();
    std::weak_ptr<bool> alive = alive_;
    auto route = action.route;
    // One UDP flow can send to several peers, so the bind is chosen per peer rather than once at
    // admission. The relay may ask after the provider has gone, hence the token.
    auto bindFor = [this, alive, route](const std::string& peer) -> std::optional<RelayBind> {
      if (!alive.lock()) return std::nullopt;
      return bindForPeer(peer, route);
    };
    auto relay = std::make_shared<SplitTunnelUDPRelay>(route, source, flow, std::move(bindFor),
                                                       onCloseFor(key));
    relays_[key] = {relay, relay->executor()};
    asio::post(relay->executor(), [relay] { relay->open(); });
    return true;
  }

  // From a relay's lane, never from the provider queue.
  std::optional<RelayBind> bindForPeer(const std::string& peer, FlowRoute route) {
    auto snapshot = runtime_.snapshot();
    auto destination = C::classify(peer, snapshot.resolvers);
    if (D::datagramPath(route, destination) == DatagramPath::systemRouting)
      return RelayBind::system();
    if (route == FlowRoute::direct) {
      std::optional<std::string> physical;
      // Reach and interface are read in one block so that both come from the same path reading.
      // With v4 reach only, a v6 peer leaves `physical` empty and gets no bind.
      queue_->sync([&] {
        if (physicalReaches(peer)) physical = physical_;
      });
      if (!physical) return std::nullopt;
      return RelayBind::interface(*physical);
    }
    if (auto inner = innerAddressFor(peer, snapshot)) return RelayBind::localAddress(*inner);
    return std::nullopt;
  }

  ne::ProviderHost& host_;
  SplitTunnelProxyOptions options_;
  SplitTunnelRuntime& runtime_;
  NoOwnerLookup noOwner_;
  // Only its lifetime matters, the value is never read. The provider holds the sole lasting
  // reference, so weak copies expire when the destructor resets it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::ConcurrentPool> admission_;
  std::unique_ptr<net::PathMonitor> monitor_;
  std::unique_ptr<flow::FlowHost> flowHost_;
  flow::FlowHost* hostForStop_ = nullptr;  // flowHost_, for the stop's calling thread
  // Provider queue state.
  std::optional<SplitTunnelPolicy> policy_;
  std::optional<std::string> physical_;
  PhysicalReach reach_;
  // The lane is stored beside the relay so that relayClosed() can post there while handing the
  // relay itself over.
  struct RelayEntry {
    std::shared_ptr<SplitTunnelRelay> relay;
    asio::any_io_executor lane;
  };
  // Keyed by the address of the app flow, which identifies the entry when its relay reports its
  // end.
  std::map<const void*, RelayEntry> relays_;
  std::map<std::string, std::map<std::string, std::int64_t>> counts_;
};

}  // namespace

// The provider keeps `host` by reference, so the caller must keep it alive for longer than the
// returned object.
std::unique_ptr<ne::Provider> make_split_tunnel_proxy_provider(ne::ProviderHost& host,
                                                               SplitTunnelProxyOptions options) {
  return std::make_unique<SplitTunnelProxyProvider>(host, std::move(options));
}

}  // namespace veskar::extension
