// The packet tunnel provider: start, tokens, messages, stop, settings, core states and packets,
// all on its serial queue.
#include "extension/packet_tunnel_provider.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "extension/ipv6_refusal.h"
#include "extension/split_tunnel_runtime.h"
#include "extension/start_backoff.h"
#include "platform/calendar.h"
#include "platform/ip_address.h"
#include "shared/outside_stops.h"
#include "shared/session_usage.h"
#include "shared/start_gate.h"
#include "shared/token_cache_backend.h"
#include "shared/tunnel_app_message.h"
#include "shared/usage_history_store.h"
#include "shared/usage_ledger.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// The relay and kill switch keys are looked up in the start options first and then in the
// profile's provider configuration; the issuer keys are read from the profile alone.
constexpr const char* kRelayIdKey = "relayId";
constexpr const char* kKillSwitchKey = "killSwitch";
constexpr const char* kIssuerKeysKey = "issuerKeys";

// Milliseconds on the steady clock, whose starting point C++ leaves open. The value goes into log
// lines only, so no decision depends on it.
long uptimeMs() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

long msBetween(dispatch::Time from, dispatch::Time to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The pointer leads into the dictionary passed in, so that dictionary must outlive its use. A
// missing dictionary and a missing key both give null, which flag() and text() accept.
const Value* find(const std::optional<ValueDictionary>& dict, const char* key) {
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

// A Boolean start option or profile value: a Boolean, or a number taken as one.
std::optional<bool> flag(const Value* v) {
  // Null here means "not set", which lets a caller fall through to its next source. A stored false
  // is a real answer and stops that search.
  if (!v) return std::nullopt;
  if (v->isBool()) return v->asBool();
  // 0 is false and other numbers are true; a number that cannot be read as a double counts as 0.
  if (v->isNumber()) return v->asDouble().value_or(0) != 0;
  return std::nullopt;
}

// An empty string still counts as present. Only a missing value or one of another type gives
// nothing and sends the caller to its next source.
std::optional<std::string> text(const Value* v) {
  if (!v || !v->isString()) return std::nullopt;
  return *v->asString();
}

std::string formatted(const char* format, auto... args) {
  // snprintf cuts the text at 511 characters plus the terminator. The arguments must match the
  // format exactly, because strings and wider integers passed through here are not converted.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// The description is the short reason code that the snapshot also carries, such as "no_relays". It
// stays empty when a start ends through a stop or the backoff.
ne::Error connectionFailed(std::string description = {}) {
  return ne::vpn_error(ne::VPNErrorCode::connectionFailed, std::move(description));
}

// Filled by position: bytes sent, bytes received, packets sent, packets received. A change in the
// order of SessionUsage's fields must be followed here.
SessionUsage usageOf(const SessionStats& s) {
  return {s.tx_bytes, s.rx_bytes, s.tx_packets, s.rx_packets};
}

std::string_view originName(StartOrigin origin) {
  return StartOriginRule::rawValue(origin);
}

}  // namespace

// ---- Core callbacks -------------------------------------------------------------------------

class PacketTunnelProvider::Hooks final : public PlatformHooks,
                                          public std::enable_shared_from_this<Hooks> {
 public:
  // The provider owns these hooks through hooks_, so they refer back to it weakly; a strong
  // pointer would make a cycle and keep both alive.
  Hooks(std::weak_ptr<PacketTunnelProvider> provider, std::shared_ptr<dispatch::Queue> queue,
        net::SocketProtector protect)
      : provider_(std::move(provider)),
        queue_(std::move(queue)),
        protect_(std::move(protect)),
        log_(logSubsystem, logCategory) {}

  // Whatever thread the core calls on, the work moves to the provider's queue. The weak pointer to
  // these hooks travels along so that reportingTo can compare it with the hooks in use when the
  // work runs.
  void set_network_settings(std::optional<NetworkSettings> settings) override {
    queue_->async(
        [weak = provider_, self = weak_from_this(), settings = std::move(settings)]() mutable {
          if (auto p = reportingTo(weak, self)) p->applyNetworkSettings(std::move(settings));
        });
  }

  // The state is taken by value and moved into the queued work, so it no longer depends on the
  // core once this returns.
  void state_changed(CoreState state, bool mustBlockTraffic) override {
    queue_->async(
        [weak = provider_, self = weak_from_this(), state = std::move(state), mustBlockTraffic] {
          if (auto p = reportingTo(weak, self)) p->coreStateChanged(state, mustBlockTraffic);
        });
  }

  // The provider a report reaches, on its queue: none once it stopped, or when these are no longer
  // its core's hooks (a core it let go, after a failed start say, may still report while its
  // runtime winds down).
  static std::shared_ptr<PacketTunnelProvider> reportingTo(
      const std::weak_ptr<PacketTunnelProvider>& provider, const std::weak_ptr<Hooks>& hooks) {
    auto p = provider.lock();
    auto h = hooks.lock();
    // This runs on the queue, where hooks_ and stopped_ change. A report made while startCore is
    // still building the core waits behind it on the serial queue, so hooks_ is set by the time it
    // is compared.
    if (!p || p->stopped_ || !h || p->hooks_ != h) return nullptr;
    return p;
  }

  // Marks the socket so that relay traffic bypasses the tunnel; a no-op here would loop it in.
  bool protect_socket(int fd) override { return protect_ ? protect_(fd) : false; }

  void log(LogLevel level, std::string line) override {
    switch (level) {
      case LogLevel::error:
      case LogLevel::warn:
        log_.error(std::move(line));
        break;
      case LogLevel::info:
        log_.info(std::move(line));
        break;
      case LogLevel::debug:
        log_.debug(std::move(line));
        break;
    }
  }

 private:
  std::weak_ptr<PacketTunnelProvider> provider_;
  std::shared_ptr<dispatch::Queue> queue_;
  net::SocketProtector protect_;
  log::Logger log_;
};

// Writes the tunnel's packets to the device. Detached at stop: the core may still call it while
// its runtime winds down, after the host's packet flow is gone.
class PacketTunnelProvider::FlowSink final : public PacketFlow {
 public:
  // The flow belongs to the host and is held as a plain pointer, good only until detach. The
  // counters are shared, so a sink keeps counting into its own session's set after the provider
  // has moved on to a new one.
  FlowSink(net::PacketFlow& flow, std::shared_ptr<PacketCounts> counts)
      : flow_(&flow), counts_(std::move(counts)) {}

  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    // One protocol number for each packet at the same index, as the flow takes the two lists side
    // by side.
    std::vector<std::uint32_t> protocols;
    protocols.reserve(packets.size());
    for (const auto& p : packets) {
      protocols.push_back(PacketCounts::isIPv6(p) ? net::kProtocolInet6 : net::kProtocolInet);
    }
    // Counting comes before the check for a flow, so packets that arrive after detach are still in
    // the totals although they are not written.
    counts_->countIncoming(packets);
    // The lock is held through the write. detach() therefore waits for a write in progress, and
    // once it returns the host's flow is not touched again.
    std::lock_guard guard(mutex_);
    if (flow_) flow_->write_packets(packets, protocols);
  }

  void detach() {
    std::lock_guard guard(mutex_);
    flow_ = nullptr;
  }

 private:
  std::mutex mutex_;
  net::PacketFlow* flow_;
  std::shared_ptr<PacketCounts> counts_;
};

// ---- Creation ----------------------------------------------------------------------------------

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(ne::ProviderHost& host,
                                                                 Environment env) {
  // The object must be owned by a shared_ptr before any work is queued, because the callbacks get
  // their weak pointer from weak_from_this, which is empty without such an owner.
  return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(host, std::move(env)));
}

// Members are initialised in the order of their declaration, so env_ has to be declared before
// coreQueue_ and usageSessionStart_, which read it.
PacketTunnelProvider::PacketTunnelProvider(ne::ProviderHost& host, Environment env)
    : host_(host),
      env_(std::move(env)),
      coreQueue_(*env_.queue),
      packetCounts_(std::make_shared<PacketCounts>()),
      log_(logSubsystem, logCategory),
      usageSession_(random_uuid()),
      usageSessionStart_(env_.clock->now()) {
  startClock_ = coreQueue_.now();
}

PacketTunnelProvider::~PacketTunnelProvider() = default;

// Runs the body on the queue after the delay, unless the provider is gone or stopped by then.
// Stopping thus silences delayed work that nobody cancelled; the returned item is for callers that
// want to cancel earlier.
std::shared_ptr<dispatch::WorkItem> PacketTunnelProvider::later(
    double seconds, std::function<void(PacketTunnelProvider&)> body) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  return coreQueue_.after(dispatch::seconds(seconds), [weak, body = std::move(body)] {
    auto p = weak.lock();
    if (p && !p->stopped_) body(*p);
  });
}

// Unlike later(), this does not look at stopped_. App messages are still answered after a stop,
// with the final usage for instance, and bodies that must not run then check for themselves.
void PacketTunnelProvider::onQueue(std::function<void(PacketTunnelProvider&)> body) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  coreQueue_.async([weak, body = std::move(body)] {
    if (auto p = weak.lock()) body(*p);
  });
}

// The host's profile is read anew on each call, so a profile changed during a session is seen by
// the next token request or relay switch.
std::optional<ValueDictionary> PacketTunnelProvider::providerConfiguration() const {
  auto profile = host_.profile();
  if (!profile.protocolConfiguration) return std::nullopt;
  return profile.protocolConfiguration->providerConfiguration;
}

// latest_ is kept as well as published: it answers the app's snapshot message and tells the block
// retry whether the tunnel is still blocking.
void PacketTunnelProvider::publish(TunnelSnapshot snapshot) {
  latest_ = std::move(snapshot);
  latest_.publish();
}

// Only builds the snapshot; the caller publishes it. The relay is left out as long as none has
// been chosen.
TunnelSnapshot PacketTunnelProvider::failedSnapshot(const std::string& reason) const {
  TunnelSnapshot s;
  s.phase = TunnelSnapshot::Phase::failed;
  if (!relayId_.empty()) s.relayId = relayId_;
  s.detail = reason;
  s.updatedAt = now();
  return s;
}

// Raises the stored count by one, from 2 to 3 say, and stamps the time. startBackoff reads the two
// together, and networkSettingsAnswered has them cleared once a tunnel is up.
void PacketTunnelProvider::countStartFailure() {
  const Defaults d = VESKARShared::defaults();
  d.set(VESKARShared::startFailuresKey, Value(d.integer(VESKARShared::startFailuresKey) + 1));
  d.set(VESKARShared::startFailureAtKey, Value(now().secondsSince1970()));
}

// ---- Start -------------------------------------------------------------------------------------

void PacketTunnelProvider::startTunnel(std::optional<ValueDictionary> options,
                                       ne::StartCompletion completion) {
  log_.info(formatted("start: entered at uptime %ld ms", uptimeMs()));
  // Secrets that come with the start are stored before anything else, because startCore loads its
  // configuration from the keychain later on.
  if (auto update = TunnelSecretsUpdate::from(options)) {
    const auto applied = applySecrets(*update);
    // Options that clear the secrets leave nothing to connect with. The completion is held for a
    // while and then answered with configurationDisabled instead of being dropped.
    if (applied.plan.endSession) {
      log_.info("start: secrets cleared, nothing to start");
      onQueue([completion = std::move(completion)](PacketTunnelProvider& p) mutable {
        p.holdClearStart(std::move(completion));
      });
      return;
    }
  }
  auto request = std::make_shared<StartRequest>();
  request->origin = StartOriginRule::of(options);
  const auto config = providerConfiguration();
  // The relay comes from the start options, then the profile, then the shared setting. relayGiven
  // stays false in the last case, which tells startCore to read the shared setting again, since
  // the choice may change while the start waits for the unlock.
  if (auto r = text(find(options, kRelayIdKey))) {
    request->relay = *r, request->relayGiven = true;
  } else if (auto r2 = text(find(config, kRelayIdKey))) {
    request->relay = *r2, request->relayGiven = true;
  } else {
    request->relay = VESKARShared::relayId();
  }
  request->options = std::move(options);

  // Only a start made by the system has to wait out earlier failures; one of another origin goes
  // ahead at once.
  if (request->origin == StartOrigin::system) {
    const double wait = startBackoff(now());
    if (wait > 0) {
      TunnelSnapshot s;
      s.phase = TunnelSnapshot::Phase::failed;
      if (!request->relay.empty()) s.relayId = request->relay;
      s.detail = "retry_later";
      s.updatedAt = now();
      onQueue([s = std::move(s), wait,
               completion = std::move(completion)](PacketTunnelProvider& p) mutable {
        p.publishBackoffSnapshot(std::move(s));
        p.refuseAfterBackoff(wait, std::move(completion));
      });
      return;
    }
  }
  // The start time is taken on the queue and handed from attempt to attempt, so the log can give
  // the whole wait for the keychain.
  onQueue([request, completion = std::move(completion)](PacketTunnelProvider& p) mutable {
    p.waitForFirstUnlock(0, p.coreQueue_.now(), request, std::move(completion));
  });
}

// Writes or deletes the secrets as the plan says, then clears the kept tokens if the plan drops
// them. Ending a session is left to the caller, which reads plan.endSession from the result.
SystemKeychainSecrets::Applied PacketTunnelProvider::applySecrets(
    const TunnelSecretsUpdate& update) {
  auto applied = SystemKeychainSecrets::apply(*env_.keychain, update);
  if (applied.plan.dropTokens) env_.tokenCache->clear();
  auto word = [](const TunnelSecretsPolicy::Change& c) {
    switch (c.kind) {
      case TunnelSecretsPolicy::Change::Kind::write:
        return "stored";
      case TunnelSecretsPolicy::Change::Kind::keep:
        return "kept";
      case TunnelSecretsPolicy::Change::Kind::delete_:
        return "deleted";
    }
    return "kept";
  };
  // Only what was done and the keychain status codes are logged, not the secrets themselves.
  log_.info(formatted(
      "secrets: wireguard %s (%d), credential %s (%d), kept tokens %s", word(applied.plan.wgDevice),
      static_cast<int>(applied.wgStatus), word(applied.plan.tokenCredential),
      static_cast<int>(applied.credentialStatus), applied.plan.dropTokens ? "dropped" : "kept"));
  return applied;
}

double PacketTunnelProvider::startBackoff(Date at) const {
  const Defaults d = VESKARShared::defaults();
  const auto failures = d.integer(VESKARShared::startFailuresKey);
  // Seconds since the last failure: one noted at 1000 and a start at 1030 give 30. A wall clock
  // that was set back makes this negative.
  const double since = at.secondsSince1970() - d.number(VESKARShared::startFailureAtKey);
  return StartBackoff::wait(failures, since, d.boolean(VESKARShared::startRefusedKey));
}

void PacketTunnelProvider::publishBackoffSnapshot(TunnelSnapshot snapshot) {
  // latest_ is set even when nothing is published below, so an app that asks over a message still
  // gets "retry_later".
  latest_ = std::move(snapshot);
  // An earlier failure stays visible with its own reason.
  if (TunnelSnapshot::load().phase == TunnelSnapshot::Phase::failed) return;
  latest_.publish();
}

// Answers the start with an error after a delay instead of at once. The completion exists twice,
// in the timed item and in pendingRefusal_, so that a stop can answer early; whichever comes first
// cancels or clears the other, and the start is answered once.
void PacketTunnelProvider::refuseAfterBackoff(double wait, ne::StartCompletion completion) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto done = std::make_shared<ne::StartCompletion>(completion);
  // The completion is held strongly and the provider weakly: the start gets its answer even if the
  // provider is gone by then.
  auto item = dispatch::WorkItem::make([weak, done] {
    if (auto p = weak.lock()) p->pendingRefusal_.reset();
    (*done)(connectionFailed());
  });
  if (pendingRefusal_) pendingRefusal_->first->cancel();
  pendingRefusal_ = Pending{item, std::move(completion)};
  coreQueue_.after(dispatch::seconds(StartBackoff::refusalDelay(wait)), item);
}

void PacketTunnelProvider::waitForFirstUnlock(int attempt, dispatch::Time startedAt,
                                              std::shared_ptr<const StartRequest> request,
                                              ne::StartCompletion completion) {
  // Both the credential's keychain item and the token cache have to be readable. Only a locked
  // state waits; whatever else the status says lets the start go on to startCore.
  const bool readable = !ProtectedData::isLocked(SystemKeychainSecrets::status(
                            *env_.keychain, SystemKeychainSecrets::tokenCredentialService)) &&
                        !env_.tokenCache->isLocked();
  if (readable) {
    unlockWait_.reset();
    if (attempt > 0) {
      log_.info(formatted("start: keychain readable after %ld ms, uptime %ld ms",
                          msBetween(startedAt, coreQueue_.now()), uptimeMs()));
    }
    startCore(*request, std::move(completion));
    return;
  }
  if (attempt == 0) {
    log_.info(
        formatted("start: waiting for the first unlock (keychain not readable yet), uptime %ld ms",
                  uptimeMs()));
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // The completion is copied into the retry before the original moves into unlockWait_ below; the
  // second copy is what tearDown answers when a stop comes during the wait.
  auto item = dispatch::WorkItem::make([weak, attempt, startedAt, request, completion] {
    auto p = weak.lock();
    if (p && !p->stopped_) p->waitForFirstUnlock(attempt + 1, startedAt, request, completion);
  });
  if (unlockWait_) unlockWait_->first->cancel();
  unlockWait_ = Pending{item, std::move(completion)};
  // The delay depends on the attempt number. There is no limit on attempts: the polling ends when
  // the keychain becomes readable or the provider stops.
  coreQueue_.after(dispatch::seconds(ProtectedData::retryDelay(attempt)), item);
}

// Settles relay, kill switch and directory, builds a core, resets what belonged to an earlier
// session and then decides about tokens. It must run on the queue, since it replaces core_ and
// hooks_, against which late answers are checked.
void PacketTunnelProvider::startCore(const StartRequest& request, ne::StartCompletion completion) {
  std::string relay = request.relayGiven ? request.relay : VESKARShared::relayId();
  const auto config = providerConfiguration();
  bool killSwitch;
  // An explicit false in the options beats a true in the profile: the test is whether a value
  // exists, not what it is.
  if (auto k = flag(find(request.options, kKillSwitchKey))) {
    killSwitch = *k;
  } else if (auto k2 = flag(find(config, kKillSwitchKey))) {
    killSwitch = *k2;
  } else {
    killSwitch = VESKARShared::killSwitch();
  }
  auto configuration = TunnelConfiguration::load(config, *env_.keychain);
  std::vector<RelayConfig> relays =
      configuration ? configuration->relays : std::vector<RelayConfig>{};
  const bool hasDevice = configuration && configuration->device;
  log_.info(formatted("start: by %s, relays %ld, wireguard %s",
                      std::string(originName(request.origin)).c_str(),
                      static_cast<long>(relays.size()), hasDevice ? "yes" : "no"));
  // This happens before a core exists and before pendingStart_ is set, so the completion is called
  // directly and not through finishStart.
  if (relays.empty()) {
    log_.info("start refused: no relays provisioned");
    TunnelSnapshot s;
    s.phase = TunnelSnapshot::Phase::failed;
    if (!relay.empty()) s.relayId = relay;
    s.detail = "no_relays";
    s.updatedAt = now();
    publish(std::move(s));
    countStartFailure();
    completion(connectionFailed("no_relays"));
    return;
  }
  if (!TunnelConfiguration::containsRelay(relay, relays)) {
    log_.info("start: stored relay is not in the directory, using the first one");
    // front() needs at least one relay, which the refusal above has ensured.
    relay = relays.front().relay_id;
  }
  auto hooks = std::make_shared<Hooks>(weak_from_this(), env_.queue, env_.protect);
  auto core = env_.makeCore(hooks, killSwitch);
  killSwitchOn_ = killSwitch;
  settingsRetryDelay_ = 0;
  // The core gets its directory and device before tokenDecision, which may connect right away.
  core->set_relays(relays);
  core->set_wg_device(hasDevice ? configuration->device : std::nullopt);
  // Moves the earliest time for a token request into the past, so a start not made by the system
  // can ask at once. A system start keeps whatever pause is in force.
  if (request.origin != StartOrigin::system) env_.tokens->setNotBefore(Date::distantPast());
  hooks_ = std::move(hooks);
  core_ = std::move(core);
  relayId_ = relay;
  connectIssued_ = false;
  settingsState_ = SettingsState::none;
  heldConnected_.reset();
  settingsHandedOver_ = false;
  // Fresh counters, a new session id and a new start time, so this session's packets and usage are
  // not mixed with those of an earlier one.
  packetCounts_ = std::make_shared<PacketCounts>();
  usageSession_ = random_uuid();
  usageSessionStart_ = now();
  startUsageTimer();
  memoryWatch_ =
      MemoryGauge::Watch::start(coreQueue_, log_, env_.footprint,
                                env_.makePressureSource ? env_.makePressureSource() : nullptr);
  // Set before tokenDecision, which can fail the start straight away; finishStart does nothing
  // without a waiting completion.
  pendingStart_ = std::move(completion);
  startPathMonitor();
  tokenOutcome_.reset();
  startRetried_ = false;
  wireGuardRelays_.clear();
  // These relays can be tried without an access token. That takes both a device key and a
  // WireGuard endpoint, so without a device the set stays empty and a connection needs tokens.
  if (hasDevice) {
    for (const auto& r : relays) {
      if (TunnelConfiguration::hasWireGuardEndpoint(r)) wireGuardRelays_.insert(r.relay_id);
    }
  }
  startClock_ = coreQueue_.now();
  // The credential this start runs under is remembered. SpareTokenPolicy is later given the
  // current one, so that tokens are not kept for the next start after the credential has changed.
  startCredential_ = credentialNow();
  spare_ = SpareTokenPolicy(startCredential_);
  storeFallbackUsed_ = false;
  startFromStore_ = false;
  // Comes last because it can connect or fail the start at once and relies on all the state set
  // above.
  tokenDecision();
}

void PacketTunnelProvider::startUsageTimer() {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  usageTimer_ = std::make_unique<dispatch::TimerSource>(coreQueue_, [weak] {
    auto p = weak.lock();
    if (p && !p->stopped_) p->usageTick();
  });
  // The first tick comes one full period after the start, not immediately.
  usageTimer_->schedule(dispatch::seconds(usageEvery), dispatch::seconds(usageEvery),
                        dispatch::seconds(10));
}

void PacketTunnelProvider::dropPathMonitor() {
  if (!pathMonitor_) return;
  pathMonitor_->cancel();
  // An update it already handed to the queue may still reach into it: release it behind them.
  std::shared_ptr<net::PathMonitor> monitor = std::move(pathMonitor_);
  coreQueue_.async([monitor] {});
}

// Replaces any earlier monitor. Where the environment makes none, no path updates arrive, and
// scheduleBlockRetry goes ahead as long as no path is known.
void PacketTunnelProvider::startPathMonitor() {
  dropPathMonitor();
  pathMonitor_ = env_.makePathMonitor ? env_.makePathMonitor() : nullptr;
  if (!pathMonitor_) return;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  pathMonitor_->start(coreQueue_.executor(), [weak](const net::NetworkPath& path) {
    auto p = weak.lock();
    if (p && !p->stopped_) p->pathUpdated(path);
  });
}

void PacketTunnelProvider::finishStart(std::optional<ne::Error> error) {
  // The first caller answers the start and later ones do nothing. That lets tearDown call this
  // without knowing whether the start has already succeeded or failed.
  if (!pendingStart_) return;
  auto completion = std::move(pendingStart_);
  // A moved-from callable is not guaranteed to be empty, so it is cleared by hand. Doing so before
  // the call also means a completion that leads back here finds nothing to answer.
  pendingStart_ = nullptr;
  log_.info(formatted("start: %s after %ld ms, %s tokens", error ? "failed" : "up",
                      msBetween(startClock_, coreQueue_.now()),
                      startFromStore_ ? "stored" : "fetched"));
  completion(std::move(error));
}

// The start stays open until the hold time runs out, the app sends its own message clearing the
// secrets, or the tunnel is stopped. Each of these ends in endClearStart.
void PacketTunnelProvider::holdClearStart(ne::StartCompletion completion) {
  auto item = later(clearStartHold, [](PacketTunnelProvider& p) { p.endClearStart(); });
  if (clearStart_) clearStart_->first->cancel();
  clearStart_ = Pending{item, std::move(completion)};
}

void PacketTunnelProvider::endClearStart() {
  if (!clearStart_) return;
  auto pending = std::move(*clearStart_);
  // Emptied before the completion runs, so the timer, an app message and a stop cannot answer the
  // same start twice.
  clearStart_.reset();
  pending.first->cancel();
  pending.second(ne::vpn_error(ne::VPNErrorCode::configurationDisabled));
}

// ---- Start tokens and the connect decision ----------------------------------------------------

std::optional<std::string> PacketTunnelProvider::credentialNow() const {
  auto c = env_.tokens->currentCredential();
  if (!c) return std::nullopt;
  // This is a plain copy of the credential, meant for comparing; it must stay out of logs and
  // snapshots.
  return std::string(c->reveal());
}

std::vector<IssuerKeyInfo> PacketTunnelProvider::issuerKeys() const {
  const auto config = providerConfiguration();
  const Value* v = find(config, kIssuerKeysKey);
  // A missing entry or one that is not data gives an empty list, not an error.
  if (!v || !v->isData()) return {};
  return IssuerKeyInfo::parse(*v->asData());
}

// Stored tokens come first because they let the start connect without waiting for the account
// service. Only when there are none does it send a request.
void PacketTunnelProvider::tokenDecision() {
  // Without a credential, or after the account service has refused this device, stored tokens are
  // thrown away instead of used, and the service has to decide again.
  if (!startCredential_ || VESKARShared::defaults().boolean(VESKARShared::startRefusedKey)) {
    env_.tokenCache->clear();
  } else {
    auto stored = env_.tokenCache->take(startTokensFromStore, issuerKeys(), now());
    if (!stored.empty()) {
      // Set before connecting: it holds back refillTokens while the start is pending, and it
      // allows storedTokensFailed to fall back to fresh tokens.
      startFromStore_ = true;
      const long n = static_cast<long>(stored.size());
      std::vector<std::string> values;
      for (auto& t : stored) values.emplace_back(t.reveal());
      core_->add_access_tokens(std::move(values));
      log_.info(formatted("start: tokens from store (%ld), no token request", n));
      connectIfPossible(core_);
      return;
    }
  }
  log_.info("start: no stored token, asking the account service");
  requestStartTokens();
}

void PacketTunnelProvider::requestStartTokens() {
  // The answer carries the core it was meant for, and tokenAnswered drops it if another has taken
  // over. Holding that core also rules out a new one at the same address passing the comparison.
  auto core = core_;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  env_.tokens->refill(core, providerConfiguration(), true, [weak, core](TokenSource::Outcome o) {
    auto p = weak.lock();
    if (p && !p->stopped_) p->tokenAnswered(core, std::move(o));
  });
  // Two things race here, the answer and this wait. Whichever comes first may connect, and
  // connectIssued_ then turns the other's attempt into nothing.
  later(StartGate::tokenWait, [core](PacketTunnelProvider& p) { p.tokenWaitElapsed(core); });
}

void PacketTunnelProvider::tokenWaitElapsed(const std::shared_ptr<TunnelCore>& core) {
  if (core_ != core || connectIssued_) return;
  // With no WireGuard endpoint on the chosen relay, no token and a request still open, connecting
  // could only fail, so the decision is left to the answer. A relay with such an endpoint connects
  // now, without tokens.
  if (!wireGuardRelays_.contains(relayId_) && core_->access_token_count() == 0 &&
      env_.tokens->inFlight()) {
    log_.info("start: no token yet and nothing else to race, waiting for the answer");
    return;
  }
  connectIfPossible(core);
}

void PacketTunnelProvider::connectIfPossible(const std::shared_ptr<TunnelCore>& core) {
  if (connectIssued_ || !core_ || core_ != core) return;
  // Set before the outcome is known so that the token answer and the elapsed wait cannot both
  // connect. Paths that ask for tokens again clear it first.
  connectIssued_ = true;
  if (core_->access_token_count() > 0 || wireGuardRelays_.contains(relayId_)) {
    core_->connect(relayId_);
    return;
  }
  const auto reason = TokenSource::reason(tokenOutcome_);
  // With nothing to blame on the token request the core is told to connect anyway, and its own
  // state report decides the start.
  if (!reason) {
    core_->connect(relayId_);
    return;
  }
  // An unreachable account service gets one more request. startRetried_ is shared with
  // retryFailedStart, so a start has one such retry across both places.
  if (tokenOutcome_ && tokenOutcome_->kind == TokenSource::Outcome::Case::transport &&
      !startRetried_) {
    startRetried_ = true;
    // Opened again so that the second answer can get past the check at the top and connect or fail
    // the start.
    connectIssued_ = false;
    log_.info("start: account service was unreachable, asking once more");
    env_.tokens->setNotBefore(Date::distantPast());
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    env_.tokens->refill(core, providerConfiguration(), true, [weak, core](TokenSource::Outcome o) {
      auto p = weak.lock();
      if (p && !p->stopped_) p->tokenAnswered(core, std::move(o));
    });
    return;
  }
  failStart(*reason);
}

void PacketTunnelProvider::tokenAnswered(const std::shared_ptr<TunnelCore>& core,
                                         TokenSource::Outcome outcome) {
  if (core_ != core) return;
  // Stored before connectIfPossible, which takes the failure reason and the decision to retry from
  // it.
  tokenOutcome_ = outcome;
  if (TokenSource::isAccountRefusal(outcome)) spare_.noteRefill(true);
  noteAccountRefusal(outcome);
  log_.info(formatted("start: token request answered after %ld ms",
                      msBetween(startClock_, coreQueue_.now())));
  connectIfPossible(core);
}

// The refusal flag outlives this process run. Added tokens clear it and a refusal sets it; other
// outcomes, such as a transport failure, leave it alone because they say nothing about the
// account.
void PacketTunnelProvider::noteAccountRefusal(const TokenSource::Outcome& outcome) {
  const Defaults d = VESKARShared::defaults();
  if (outcome.kind == TokenSource::Outcome::Case::added) {
    d.remove(VESKARShared::startRefusedKey);
  } else if (TokenSource::isAccountRefusal(outcome)) {
    d.set(VESKARShared::startRefusedKey, Value(true));
  }
}

// Ends a start for which there is nothing to try. The snapshot and the count come first, then
// timers, core and hooks go, so late reports from this core are ignored; the completion runs last,
// when no trace of the attempt is active.
void PacketTunnelProvider::failStart(const std::string& reason) {
  log_.info("start: no token and nothing else to race (" + reason + ")");
  publish(failedSnapshot(reason));
  countStartFailure();
  dropPathMonitor();
  usageTimer_.reset();
  memoryWatch_.reset();
  core_.reset();
  hooks_.reset();
  finishStart(connectionFailed(reason));
}

void PacketTunnelProvider::refillTokens() {
  // A start on stored tokens is meant to get by without the account service, so refills wait until
  // it has been answered. Other sessions may refill at any time while they have a core.
  if (!core_ || (startFromStore_ && pendingStart_)) return;
  auto core = core_;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  env_.tokens->refill(core, providerConfiguration(), false, [weak, core](TokenSource::Outcome o) {
    auto p = weak.lock();
    if (p && !p->stopped_) p->refillAnswered(core, std::move(o));
  });
}

void PacketTunnelProvider::refillAnswered(const std::shared_ptr<TunnelCore>& core,
                                          TokenSource::Outcome outcome) {
  // A skipped request brought no news. Returning early keeps the earlier outcome, which may still
  // be needed to explain a failure.
  if (core_ != core || outcome.kind == TokenSource::Outcome::Case::skipped) return;
  tokenOutcome_ = outcome;
  const bool refused = TokenSource::isAccountRefusal(outcome);
  if (refused) spare_.noteRefill(true);
  noteAccountRefusal(outcome);
  if (outcome.kind == TokenSource::Outcome::Case::added) {
    // Leaves four tokens with the running core and offers the rest to the store for the next
    // start.
    bankSpareTokens(4);
  } else if (refused && startFromStore_) {
    endStoredSession(TokenSource::reason(outcome).value_or("device_not_registered"));
  }
}

// Drops the tokens from both the store and the core, so none of them serves a later connection. A
// start still waiting fails through its completion; a running tunnel is ended through the host.
void PacketTunnelProvider::endStoredSession(const std::string& reason) {
  startFromStore_ = false;
  spare_.storedSessionEnded();
  env_.tokenCache->clear();
  if (core_) (void)core_->take_access_tokens(allTokens);
  log_.info("session on stored tokens ended: " + reason);
  if (pendingStart_) {
    failStart(reason);
    return;
  }
  publish(failedSnapshot(reason));
  countStartFailure();
  host_.cancelTunnelWithError(connectionFailed(reason));
}

// Moves tokens from the core to the store but leaves `keep` behind. With 10 in the core, 4 to keep
// and room for 3, min(6, 3) = 3 move and 7 stay.
void PacketTunnelProvider::bankSpareTokens(std::uint32_t keep) {
  if (!core_ || !spare_.mayStore(credentialNow())) return;
  const auto keys = issuerKeys();
  const std::uint32_t n = core_->access_token_count();
  const auto stored = env_.tokenCache->usableLabels(keys, now()).size();
  // Both tests also protect the unsigned subtractions below, which would wrap to huge values if
  // the store were over its capacity or the core held fewer than `keep`.
  if (stored >= TokenCache::capacity || keep >= n) return;
  const auto take =
      static_cast<std::uint32_t>(std::min<std::size_t>(n - keep, TokenCache::capacity - stored));
  // Tokens leave the core before they are deposited, so none is in both places at once. Those the
  // store does not take are given back to the core.
  auto taken = core_->take_access_tokens(take);
  const std::size_t takenCount = taken.size();
  auto back = env_.tokenCache->deposit(std::move(taken), keys, now());
  if (!back.empty()) {
    std::vector<std::string> values;
    for (auto& t : back) values.emplace_back(t.header_value.reveal());
    core_->add_access_tokens(std::move(values));
  }
  // Asked a second time because the credential may have changed while the tokens were being moved.
  if (spare_.mayStore(credentialNow())) {
    if (back.size() < takenCount) {
      log_.info(formatted("tokens: %ld kept for the next start",
                          static_cast<long>(takenCount - back.size())));
    }
  } else {
    // No token stored under another credential may survive.
    env_.tokenCache->clear();
  }
}

// ---- App messages, sleep and stop ---------------------------------------------------------------

void PacketTunnelProvider::handleAppMessage(Bytes message, ne::MessageReply reply) {
  // Message bodies may carry secrets: they are never logged.
  onQueue([message = std::move(message), reply = std::move(reply)](PacketTunnelProvider& p) {
    p.handleMessage(message, reply);
  });
}

// A message may carry several requests, handled in a fixed order: kill switch, tokens, relay, then
// the reply. Secrets are the exception: they are handled alone and the other fields of that
// message are ignored.
void PacketTunnelProvider::handleMessage(const Bytes& bytes, const ne::MessageReply& reply) {
  const auto message = TunnelAppMessage::decode(bytes);
  if (!message) {
    if (reply) reply(std::nullopt);
    return;
  }
  if (message->secrets) {
    const auto applied = applySecrets(*message->secrets);
    if (reply) {
      // The receipt repeats the generation of the secrets and reports success only if both
      // keychain steps succeeded. It is sent before the session is ended below, so the app gets it
      // first.
      const TunnelSecretsReceipt receipt{
          message->secrets->generation,
          applied.wgStatus == keychain::kSuccess && applied.credentialStatus == keychain::kSuccess};
      const std::string json = receipt.encode();
      reply(json.empty() ? std::nullopt : std::optional<Bytes>(Bytes(json.begin(), json.end())));
    }
    if (applied.plan.endSession) {
      // A start held by holdClearStart has no session behind it, so answering that start is all
      // there is to end.
      if (clearStart_) {
        endClearStart();
      } else {
        endSessionForClearedSecrets();
      }
    }
    return;
  }
  if (message->killSwitch) {
    if (core_) core_->set_kill_switch(*message->killSwitch);
    // Kept beside the core's own setting because failTunnel reads it to choose between blocking
    // and ending the tunnel.
    killSwitchOn_ = *message->killSwitch;
  }
  if (message->refillTokens.value_or(false)) {
    // An explicit refill lifts any pause on token requests; the prefetch below leaves the pause in
    // place.
    env_.tokens->setNotBefore(Date::distantPast());
    refillTokens();
  }
  if (message->prefetchTokens.value_or(false)) {
    refillTokens();
    // Banks what the core holds now. Tokens brought by the refill just requested are banked by
    // refillAnswered.
    bankSpareTokens(4);
  }
  if (message->relayId && !message->relayId->empty() && *message->relayId != relayId_) {
    if (switchRelay(*message->relayId)) {
      relayId_ = *message->relayId;
      // Reconnects only if a connect has already been issued. Otherwise the start still under way
      // picks up the new relay when it connects.
      if (connectIssued_ && core_) core_->connect(relayId_);
    }
  }
  if (!reply) return;
  std::string json;
  // The snapshot wins if both it and the stats are asked for. Stats come from the live core or,
  // after a stop, from the saved final usage; with neither the reply is empty.
  if (message->snapshot.value_or(false)) {
    json = latest_.encode();
  } else if (message->stats.value_or(false)) {
    if (core_) {
      json = usageOf(core_->session_stats()).encode();
    } else if (finalUsage_) {
      json = finalUsage_->encode();
    }
  }
  reply(json.empty() ? std::nullopt : std::optional<Bytes>(Bytes(json.begin(), json.end())));
}

// With a core, the relay must be in the freshly loaded configuration, and the core gets the whole
// list before it is told to connect. Without one the choice is accepted as it is, and startCore
// checks its own choice against the directory.
bool PacketTunnelProvider::switchRelay(const std::string& relay) {
  if (!core_) return true;
  auto configuration = TunnelConfiguration::load(providerConfiguration(), *env_.keychain);
  if (configuration) {
    for (const auto& r : configuration->relays) {
      if (r.relay_id != relay) continue;
      core_->set_relays(configuration->relays);
      if (configuration->device && TunnelConfiguration::hasWireGuardEndpoint(r)) {
        wireGuardRelays_.insert(relay);
      }
      return true;
    }
  }
  log_.info("relay switch ignored: not in the tunnel's directory");
  return false;
}

void PacketTunnelProvider::endSessionForClearedSecrets() {
  // The core's tokens go even if nothing else has to end, since they were obtained with secrets
  // that no longer exist.
  if (core_) (void)core_->take_access_tokens(allTokens);
  // A start that is still waiting, for the unlock or the backoff, counts as a session here and is
  // ended too.
  if (!core_ && !pendingStart_ && !unlockWait_ && !pendingRefusal_) return;
  log_.info("session ended: secrets cleared");
  host_.cancelTunnelWithError(std::nullopt);
}

void PacketTunnelProvider::sleep(ne::Completion completion) {
  onQueue([completion = std::move(completion)](PacketTunnelProvider& p) {
    // Recorded before the completion, because the process may be suspended once the system has
    // been told it is ready.
    if (p.core_) p.recordUsage(usageOf(p.core_->session_stats()));
    completion();
  });
}

void PacketTunnelProvider::stopTunnel(ne::StopReason reason, ne::Completion completion) {
  SplitTunnelRuntime::shared().tunnelDown();
  if (!env_.runningAsRoot) {
    if (reason == ne::StopReason::appUpdate) {
      VESKARShared::setStoppedForUpdate(true);
      log_.info("stop: app update");
    }
    const Date at = now();
    // The time of the app's own last stop is what sets a stop made in the app apart from one the
    // user made elsewhere, such as in the system settings.
    if (OutsideStops::isFromOutside(reason == ne::StopReason::userInitiated,
                                    VESKARShared::appStopAt(), at)) {
      VESKARShared::noteOutsideStop(at);
      log_.info("stop: by the user outside VESKAR");
    }
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  coreQueue_.async([weak, completion = std::move(completion)] {
    if (auto p = weak.lock()) {
      p->tearDown(completion);
    } else {
      // The system waits for this completion, so it is called even when the provider is already
      // gone.
      completion();
    }
  });
}

// The order matters: waiting starts are answered first, then the core is disconnected and its
// tokens and totals are taken, and only then are the sink and the core released.
void PacketTunnelProvider::tearDown(ne::Completion completion) {
  endClearStart();
  for (auto* pending : {&unlockWait_, &pendingRefusal_}) {
    if (!*pending) continue;
    // Taken out and reset before the completion runs, so nothing called from there can find and
    // answer the same start again.
    auto p = std::move(**pending);
    pending->reset();
    p.first->cancel();
    p.second(connectionFailed());
  }
  finishStart(connectionFailed());
  dropPathMonitor();
  if (blockRetry_) blockRetry_->cancel();
  blockRetry_.reset();
  if (settingsRetry_) settingsRetry_->cancel();
  if (core_) core_->disconnect();
  // Keeps none behind, as this core will not need them. It has to happen while core_ still exists.
  bankSpareTokens(0);
  // The totals must be read before the core is released. They are saved for the history below and
  // for stats messages that arrive after the stop.
  finalUsage_ = core_ ? std::optional<SessionUsage>(usageOf(core_->session_stats())) : std::nullopt;
  usageTimer_.reset();
  memoryWatch_.reset();
  if (finalUsage_) recordUsage(*finalUsage_);
  // From here on delayed work, core reports and arriving packets are dropped. The steps above do
  // not check this flag.
  stopped_ = true;
  flowAttached_ = false;
  // The core may keep the sink alive beyond this point, so it is cut off from the host's flow
  // before the references are dropped.
  if (sink_) sink_->detach();
  sink_.reset();
  core_.reset();
  hooks_.reset();
  completion();
}

// Saves the usage at intervals, so a process killed without a stop loses about one period at most.
// The same timer keeps tokens topped up and logs memory use.
void PacketTunnelProvider::usageTick() {
  if (!core_) return;
  recordUsage(usageOf(core_->session_stats()));
  refillTokens();
  if (auto bytes = env_.footprint ? env_.footprint() : std::nullopt) {
    log_.info("memory: footprint " + MemoryGauge::megabytesText(*bytes) + " MB");
  }
}

void PacketTunnelProvider::recordUsage(const SessionUsage& usage) {
  UsageHistoryStore::shared().update([&](UsageLedger& ledger) {
    // These are the running totals of the whole session, not the change since the last call. The
    // session id and start time go with them so that repeated records can be matched to one
    // session.
    ledger.record(usage, usageSession_, usageSessionStart_, now(), Calendar::current());
  });
}

// ---- Tunnel network settings --------------------------------------------------------------------

namespace {

struct Entry {
  IpAddress address;
  std::uint8_t prefix;
};

// "address/prefix" with the prefix within `maxPrefix`; empty pieces between slashes are ignored.
std::optional<Entry> parseEntry(const std::string& text, IpAddress::Family family, int maxPrefix) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text + "/") {
    if (c != '/') {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  auto ip = IpAddress::parse(pieces.front());
  const std::string& last = pieces.back();
  // At most three digits and nothing else keeps stoi from throwing on text or overflow: the
  // largest number that reaches it is 999, which the range check then rejects.
  if (!ip || ip->family() != family || last.size() > 3 ||
      last.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int prefix = std::stoi(last);
  if (prefix > maxPrefix) return std::nullopt;
  return Entry{*ip, static_cast<std::uint8_t>(prefix)};
}

}  // namespace

// Turns the core's settings into the system's form and leaves out entries it cannot parse. It also
// reports the inner addresses and resolvers to the split tunnel runtime, so calling it has an
// effect beyond the result.
net::TunnelNetworkSettings PacketTunnelProvider::buildTunnelSettings(const NetworkSettings& in,
                                                                     const log::Logger* log) {
  net::TunnelNetworkSettings out;
  // A remote given as a host name is replaced by the loopback address as a placeholder, because
  // the field takes an IP literal.
  out.tunnel_remote_address =
      IpAddress::parse(in.tunnel_remote_address) ? in.tunnel_remote_address : "127.0.0.1";
  std::optional<std::string> innerV4, innerV6;
  for (const auto& e : in.ipv4_addresses) {
    auto entry = parseEntry(e, IpAddress::Family::V4, 32);
    if (!entry) continue;
    // A family exists only once it has a usable address. Without one it gets no default route
    // below, and its traffic is not routed into the tunnel.
    if (!out.ipv4) out.ipv4.emplace();
    if (!innerV4) innerV4 = entry->address.to_string();
    out.ipv4->addresses.push_back({entry->address, entry->prefix});
  }
  if (out.ipv4)
    out.ipv4->included_routes.push_back(net::IpPrefix::default_route(IpAddress::Family::V4));
  for (const auto& e : in.ipv6_addresses) {
    auto entry = parseEntry(e, IpAddress::Family::V6, 128);
    if (!entry) continue;
    if (!out.ipv6) out.ipv6.emplace();
    if (!innerV6) innerV6 = entry->address.to_string();
    // IPv6 prefixes longer than 120 are shortened to it: /128 becomes /120, while /64 stays /64.
    out.ipv6->addresses.push_back({entry->address, std::min<std::uint8_t>(entry->prefix, 120)});
  }
  if (out.ipv6)
    out.ipv6->included_routes.push_back(net::IpPrefix::default_route(IpAddress::Family::V6));
  std::vector<std::string> dns;
  for (const auto& server : in.dns_servers) {
    auto ip = IpAddress::parse(server);
    if (!ip) continue;
    auto& family = ip->is_v4() ? out.ipv4 : out.ipv6;
    if (!family) continue;
    // A route for this single address, /32 or /128, sends resolver traffic into the tunnel even
    // where a broader route on another interface would cover it.
    family->included_routes.push_back({*ip, static_cast<std::uint8_t>(ip->is_v4() ? 32 : 128)});
    dns.push_back(server);
  }
  // Reached when no resolver belongs to a family the tunnel has, for example only IPv6 resolvers
  // on an IPv4 tunnel. They are then listed without a route of their own.
  if (dns.empty()) {
    // A resolver the system cannot take (a host name) is left out rather than passed on.
    for (const auto& server : in.dns_servers) {
      if (IpAddress::parse(server)) {
        dns.push_back(server);
      } else if (log) {
        log->info("network settings: resolver entry is not an address, left out");
      }
    }
  }
  SplitTunnelRuntime::shared().tunnelUp(innerV4, innerV6, dns);
  out.dns = net::DnsSettings{dns, {""}};
  out.mtu = in.mtu;
  return out;
}

// Makes one log-friendly reason out of an error: domain "Abc.Def-1" with code 5 becomes
// "network_settings_refused Abc.Def1 5".
std::string PacketTunnelProvider::settingsRefusedReason(const std::string& domain,
                                                        std::int64_t code) {
  std::string cleaned;
  // The unsigned type matters: isalnum has undefined behaviour for negative values, which a plain
  // char can hold for bytes above 127.
  for (unsigned char c : domain) {
    // Domains are ASCII identifiers here; letters, digits and dots stay.
    if (std::isalnum(c) || c == '.') cleaned += static_cast<char>(c);
  }
  if (cleaned.size() > 64) cleaned.resize(64);
  return "network_settings_refused " + cleaned + " " + std::to_string(code);
}

void PacketTunnelProvider::applyNetworkSettings(std::optional<NetworkSettings> settings) {
  if (!settings) {
    // A failed state is kept, so that the idle report following the disconnect does not publish
    // over the failure.
    if (settingsState_ != SettingsState::failed) settingsState_ = SettingsState::none;
    heldConnected_.reset();
    // The system is asked to remove settings only if some were handed over before, so repeated
    // removals by the core reach it once.
    if (settingsHandedOver_) {
      settingsHandedOver_ = false;
      host_.setTunnelNetworkSettings(nullptr, [](std::optional<ne::Error>) {});
    }
    return;
  }
  settingsHandedOver_ = true;
  if (!IpAddress::parse(settings->tunnel_remote_address)) {
    log_.info("tunnel remote is not an IP literal: using a placeholder");
  }
  settingsState_ = SettingsState::applying;
  // Each application gets its own number. Answers and timeouts that carry an older one are
  // ignored.
  const std::uint64_t attempt = ++settingsAttempt_;
  // This timer is not cancelled when an answer arrives; the two checks inside make it do nothing
  // then.
  later(settingsAnswerTimeout, [attempt](PacketTunnelProvider& p) {
    if (p.settingsState_ != SettingsState::applying || p.settingsAttempt_ != attempt) return;
    p.log_.error("network settings: no answer from the system in time");
    p.failTunnel("network_settings_timeout");
  });
  auto built =
      std::make_shared<const net::TunnelNetworkSettings>(buildTunnelSettings(*settings, &log_));
  auto count = [](const std::optional<net::IpSettings>& s, bool routes) {
    return static_cast<long>(!s ? 0 : routes ? s->included_routes.size() : s->addresses.size());
  };
  log_.info(formatted(
      "network settings: applying at uptime %ld ms (v4 %ld addr %ld routes, v6 %ld addr %ld "
      "routes, dns %ld, mtu %hu)",
      uptimeMs(), count(built->ipv4, false), count(built->ipv4, true), count(built->ipv6, false),
      count(built->ipv6, true), static_cast<long>(built->dns ? built->dns->servers.size() : 0),
      static_cast<unsigned short>(settings->mtu)));
  const auto sentAt = std::chrono::steady_clock::now();
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  host_.setTunnelNetworkSettings(built, [weak, attempt, sentAt](std::optional<ne::Error> error) {
    auto p = weak.lock();
    if (!p) return;
    // Taken at the moment of the answer, before the hop to the queue, so networkSettingsAnswered
    // can tell a slow system from a busy queue.
    const auto answeredAt = p->coreQueue_.now();
    p->log_.info(formatted("network settings: system answered after %ld ms, uptime %ld ms",
                           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - sentAt)
                                                 .count()),
                           uptimeMs()));
    p->onQueue([attempt, error = std::move(error), answeredAt](PacketTunnelProvider& q) {
      if (!q.stopped_) q.networkSettingsAnswered(attempt, error, answeredAt);
    });
  });
}

void PacketTunnelProvider::networkSettingsAnswered(std::uint64_t attempt,
                                                   std::optional<ne::Error> error,
                                                   dispatch::Time answeredAt) {
  const long busy = msBetween(answeredAt, coreQueue_.now());
  if (busy >= 250) {
    log_.info(formatted("network settings: core queue busy for %ld ms before acting on it", busy));
  }
  // Drops an answer that came after the timeout, after a newer attempt, or after the core left the
  // connected state.
  if (settingsState_ != SettingsState::applying || attempt != settingsAttempt_) return;
  if (error) {
    log_.error(formatted("network settings: refused (%s %ld)", error->domain.c_str(),
                         static_cast<long>(error->code)));
    failTunnel(settingsRefusedReason(error->domain, error->code));
    return;
  }
  log_.info("network settings: applied");
  const Defaults d = VESKARShared::defaults();
  if (d.integer(VESKARShared::startFailuresKey) != 0 || d.boolean(VESKARShared::startRefusedKey)) {
    VESKARShared::clearStartFailures();
  }
  // The state has to be applied before the core's next connected report, which is otherwise held
  // back. Finishing the start comes before refillTokens, which refuses to run while a start on
  // stored tokens is pending.
  settingsState_ = SettingsState::applied;
  if (settingsRetry_) settingsRetry_->cancel();
  settingsRetryDelay_ = 0;
  finishStart(std::nullopt);
  attachPacketFlow();
  bankSpareTokens(TokenCache::keptInRAMAtConnect);
  refillTokens();
  // The core had reported connected while the settings were still being applied. The snapshot is
  // published only now, when traffic can really use the tunnel.
  if (heldConnected_) {
    auto held = std::move(*heldConnected_);
    heldConnected_.reset();
    publish(std::move(held));
  }
}

// A tunnel that was already up with the kill switch on keeps blocking and tries again later. In
// the other cases the failure is final: it ends the start if one is waiting, or else the session.
void PacketTunnelProvider::failTunnel(const std::string& reason) {
  heldConnected_.reset();
  if (!pendingStart_ && killSwitchOn_) {
    settingsState_ = SettingsState::none;
    TunnelSnapshot s;
    s.phase = TunnelSnapshot::Phase::blocking;
    if (!relayId_.empty()) s.relayId = relayId_;
    s.mustBlockTraffic = true;
    s.detail = reason;
    s.updatedAt = now();
    publish(std::move(s));
    scheduleSettingsRetry();
    return;
  }
  countStartFailure();
  // Set before the disconnect, so the idle report it leads to leaves the failure snapshot below in
  // place.
  settingsState_ = SettingsState::failed;
  if (core_) core_->disconnect();
  publish(failedSnapshot(reason));
  if (pendingStart_) {
    finishStart(connectionFailed(reason));
  } else {
    host_.cancelTunnelWithError(connectionFailed(reason));
  }
}

void PacketTunnelProvider::scheduleSettingsRetry() {
  if (settingsRetry_) settingsRetry_->cancel();
  // The delays run 5, 10, 20, 40 and then 60 seconds for each further try. Applied settings set
  // the value back to 0, so the next trouble begins at 5 again.
  settingsRetryDelay_ = settingsRetryDelay_ == 0 ? 5 : std::min(2 * settingsRetryDelay_, 60.0);
  settingsRetry_ = later(settingsRetryDelay_, [](PacketTunnelProvider& p) {
    // If the settings were applied in the meantime there is nothing to repeat. Otherwise the core
    // is told that the path changed.
    if (p.core_ && p.settingsState_ != SettingsState::applied) p.core_->path_changed();
  });
}

// ---- Core states --------------------------------------------------------------------------------

TunnelSnapshot PacketTunnelProvider::snapshotFor(const CoreState& state,
                                                 bool mustBlockTraffic) const {
  using Case = CoreState::Case;
  using Phase = TunnelSnapshot::Phase;
  TunnelSnapshot s;
  s.mustBlockTraffic = mustBlockTraffic;
  s.updatedAt = now();
  switch (state.state) {
    case Case::racing:
      s.phase = Phase::racing;
      s.relayId = state.relay_id;
      break;
    case Case::connected:
      s.phase = Phase::connected;
      s.relayId = state.relay_id;
      s.transport = std::string(to_string(state.transport));
      break;
    case Case::reasserting:
      s.phase = Phase::reasserting;
      s.relayId = state.relay_id;
      break;
    case Case::blocking:
      s.phase = Phase::blocking;
      s.relayId = state.relay_id;
      break;
    case Case::failed:
      s.phase = Phase::failed;
      s.detail = state.reason;
      break;
    case Case::idle:
      s.phase = Phase::idle;
      break;
  }
  return s;
}

// Builds the snapshot, adjusts retries and pending settings to the new state, and only then tells
// the system and the app. A failure may be taken over by a retry, in which case it is not
// published.
void PacketTunnelProvider::coreStateChanged(const CoreState& state, bool mustBlockTraffic) {
  using Case = CoreState::Case;
  TunnelSnapshot snapshot = snapshotFor(state, mustBlockTraffic);
  log_.info("core: " + std::string(TunnelSnapshot::rawValue(snapshot.phase)) + " " +
            (state.state == Case::failed ? state.reason : std::string()));
  if (state.state == Case::blocking) {
    scheduleBlockRetry();
  } else {
    // A state that ends the session carries its usage. After a stop the core is gone and the saved
    // final totals stand in.
    if (state.state == Case::failed || state.state == Case::idle) {
      snapshot.sessionUsage =
          core_ ? std::optional<SessionUsage>(usageOf(core_->session_stats())) : finalUsage_;
    }
    // The core only knows that it had nothing to try. If it also had no tokens, the reason from
    // the token request says more and replaces the detail.
    if (state.state == Case::failed && state.reason == "nothing_to_try" && core_ &&
        core_->access_token_count() == 0) {
      if (auto code = TokenSource::reason(tokenOutcome_)) snapshot.detail = *code;
    }
    if (blockRetry_) blockRetry_->cancel();
    blockRetry_.reset();
  }
  // Settings under way belong to a connection the core has just left. Raising the attempt number
  // makes both the system's late answer and the running timeout count as stale.
  if (state.state != Case::connected && settingsState_ == SettingsState::applying) {
    heldConnected_.reset();
    ++settingsAttempt_;
    settingsState_ = SettingsState::none;
  }
  switch (state.state) {
    case Case::racing:
      publish(std::move(snapshot));
      break;
    case Case::connected:
      host_.setReasserting(false);
      // A connection ends the row of growing block delays, so the next blocking begins again with
      // the first step.
      blockRetryDelay_ = 0;
      if (settingsState_ == SettingsState::applied) {
        publish(std::move(snapshot));
      } else {
        heldConnected_ = std::move(snapshot);
      }
      break;
    case Case::reasserting:
    case Case::blocking:
      host_.setReasserting(true);
      publish(std::move(snapshot));
      break;
    case Case::failed:
      // Without a start waiting the failure ends the session: the system goes from reasserting
      // to disconnecting, and clearing reasserting first would show it connected in between.
      if (pendingStart_) host_.setReasserting(false);
      flowAttached_ = false;
      // The order is fixed: first fresh tokens in place of stored ones, then the single retry, and
      // only if neither applies does the failure stand.
      if (storedTokensFailed(state.reason)) break;
      if (retryFailedStart(state.reason, snapshot)) break;
      failureStands(snapshot, state.reason);
      break;
    case Case::idle: {
      flowAttached_ = false;
      const auto t = packetCounts_->totals();
      log_.info(formatted(
          "packets: out v4 %llu v6 %llu, in v4 %llu v6 %llu",
          static_cast<unsigned long long>(t.outV4), static_cast<unsigned long long>(t.outV6),
          static_cast<unsigned long long>(t.inV4), static_cast<unsigned long long>(t.inV6)));
      // After a failure of the network settings the idle report must not replace the published
      // reason.
      if (settingsState_ != SettingsState::failed) publish(std::move(snapshot));
      break;
    }
  }
}

// A start whose stored tokens did not connect gets one fallback to the account service. True means
// that the failure has been taken over and must not be published.
bool PacketTunnelProvider::storedTokensFailed(const std::string& reason) {
  if (!core_ || !StartGate::fetchAfterStoredTokensFailed(startFromStore_, storeFallbackUsed_,
                                                         static_cast<bool>(pendingStart_))) {
    return false;
  }
  storeFallbackUsed_ = true;
  startFromStore_ = false;
  (void)core_->take_access_tokens(allTokens);
  log_.info("start: stored tokens did not connect (" + reason + "), asking the account service");
  // Cleared so that tokenAnswered can issue the connect. No wait timer runs on this path, so the
  // start moves on only when the answer comes.
  connectIssued_ = false;
  env_.tokens->setNotBefore(Date::distantPast());
  auto core = core_;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  env_.tokens->refill(core, providerConfiguration(), true, [weak, core](TokenSource::Outcome o) {
    auto p = weak.lock();
    if (p && !p->stopped_) p->tokenAnswered(core, std::move(o));
  });
  return true;
}

bool PacketTunnelProvider::retryFailedStart(const std::string& reason,
                                            const TunnelSnapshot& failed) {
  // This retry is for one kind of failure only, during a waiting start and once per start. Others
  // go on to failureStands.
  if (!pendingStart_ || reason != "nothing_to_try" || startRetried_ || !core_) return false;
  startRetried_ = true;
  // Tokens can arrive after the core began its attempt without them. Then a second connect is
  // enough and no request is needed.
  if (core_->access_token_count() > 0) {
    log_.info("start: tokens arrived, trying once more");
    core_->connect(relayId_);
    return true;
  }
  if (tokenOutcome_ && tokenOutcome_->kind == TokenSource::Outcome::Case::transport) {
    log_.info("start: account service was unreachable, asking once more");
    env_.tokens->setNotBefore(Date::distantPast());
    auto core = core_;
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The failed snapshot travels with the request, so retryAnswered can publish it if the second
    // try brings no token either.
    env_.tokens->refill(core, providerConfiguration(), true,
                        [weak, core, failed, reason](TokenSource::Outcome o) {
                          auto p = weak.lock();
                          if (p && !p->stopped_)
                            p->retryAnswered(core, std::move(o), failed, reason);
                        });
    return true;
  }
  return false;
}

void PacketTunnelProvider::retryAnswered(const std::shared_ptr<TunnelCore>& core,
                                         TokenSource::Outcome outcome, TunnelSnapshot failed,
                                         std::string reason) {
  // The start may have been answered by a stop in the meantime; then neither a connect nor a
  // failure is wanted.
  if (core_ != core || !pendingStart_) return;
  tokenOutcome_ = outcome;
  if (TokenSource::isAccountRefusal(outcome)) spare_.noteRefill(true);
  if (core_->access_token_count() > 0) {
    core_->connect(relayId_);
    return;
  }
  // The account's code replaces the detail shown to the app, while the completion still gets the
  // core's own reason.
  if (auto code = TokenSource::reason(outcome)) failed.detail = *code;
  failed.updatedAt = now();
  publish(std::move(failed));
  countStartFailure();
  finishStart(connectionFailed(reason));
}

// Reports a final failure to whoever waits for it: the start's completion if there is one,
// otherwise the host, which ends the running session. Only a failed start adds to the backoff
// count.
void PacketTunnelProvider::failureStands(const TunnelSnapshot& failed, const std::string& reason) {
  publish(failed);
  if (pendingStart_) {
    countStartFailure();
    finishStart(connectionFailed(reason));
  } else {
    host_.cancelTunnelWithError(connectionFailed(reason));
  }
}

void PacketTunnelProvider::scheduleBlockRetry() {
  if (blockRetry_) blockRetry_->cancel();
  blockRetryDelay_ = StartGate::nextBlockRetry(blockRetryDelay_);
  blockRetry_ = later(blockRetryDelay_, [](PacketTunnelProvider& p) {
    // The tunnel may have left the blocking state or lost its core since the timer was set.
    if (!p.core_ || p.latest_.phase != TunnelSnapshot::Phase::blocking) return;
    // With a known path that is not usable there is no point in waking the core, so only the next,
    // possibly longer, delay is set. An unknown path does not hold the retry back.
    if (p.lastPath_ && p.lastPath_->status != net::PathStatus::satisfied) {
      p.scheduleBlockRetry();
      return;
    }
    p.core_->network_available();
    p.refillTokens();
  });
}

// ---- Packets and paths ----------------------------------------------------------------------

void PacketTunnelProvider::attachPacketFlow() {
  // One attachment lasts until the core reports failed or idle, which clears the flag. Applying
  // settings again on a live session therefore does not start a second read loop.
  if (!core_ || flowAttached_) return;
  flowAttached_ = true;
  log_.info("packet flow: attached");
  // A sink left from an earlier session is cut off first, so its core can no longer write into the
  // flow the new one uses.
  if (sink_) sink_->detach();
  sink_ = std::make_shared<FlowSink>(host_.packetFlow(), packetCounts_);
  core_->attach_packet_flow(sink_);
  askForPackets();
}

// Asks for a single batch. readPackets asks for the next one when it is done, which keeps one read
// open at a time.
void PacketTunnelProvider::askForPackets() {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  host_.packetFlow().read_packets([weak](net::PacketBatch batch) {
    auto p = weak.lock();
    if (!p) return;
    // Queued work is copyable; the burst inside is not.
    auto held = std::make_shared<net::PacketBatch>(std::move(batch));
    p->onQueue([held](PacketTunnelProvider& q) {
      if (!q.stopped_) q.readPackets(std::move(*held));
    });
  });
}

void PacketTunnelProvider::readPackets(net::PacketBatch batch) {
  // Returning without asking again ends the read loop; attachPacketFlow starts a new one.
  if (!core_ || !flowAttached_) return;
  PacketBurst& packets = *batch.packets;
  // Counted before refused packets are taken out, so those are in the outgoing totals although the
  // core does not see them.
  packetCounts_->countOutgoing(packets);
  const auto exempt = SplitTunnelRuntime::shared().refusalExemptions();
  if (exempt) {
    std::vector<Bytes> replies;
    // True keeps a packet for the core. An IPv6 packet for which IPv6Refusal makes a reply is
    // removed and answered locally; without exemptions from the split tunnel runtime this step is
    // skipped altogether.
    packets.retain([&](std::span<const std::uint8_t> packet) {
      if (!PacketCounts::isIPv6(packet)) return true;
      auto reply = IPv6Refusal::reply(packet, *exempt);
      if (!reply) return true;
      replies.push_back(std::move(*reply));
      return false;
    });
    if (!replies.empty()) {
      // The views point into the replies, which must stay unchanged until the write below has
      // returned.
      std::vector<std::span<const std::uint8_t>> views(replies.begin(), replies.end());
      const std::vector<std::uint32_t> protocols(replies.size(), net::kProtocolInet6);
      host_.packetFlow().write_packets(views, protocols);
    }
  }
  // The move hands the burst to the core, so the reference `packets` must not be used after this
  // line.
  core_->send_packets(std::move(batch.packets));
  askForPackets();
}

void PacketTunnelProvider::pathUpdated(const net::NetworkPath& path) {
  const bool satisfied = path.status == net::PathStatus::satisfied;
  // The first update has nothing to be compared with and is only remembered.
  if (lastPath_ && core_) {
    const bool wasSatisfied = lastPath_->status == net::PathStatus::satisfied;
    // A network that came back tells the core both that it is available and that the path is new.
    // A switch between two usable networks, from Wi-Fi to cellular say, takes the other branch; a
    // loss is only recorded.
    if (!wasSatisfied && satisfied) {
      core_->network_available();
      core_->path_changed();
      refillTokens();
    } else if (wasSatisfied && satisfied && net::way_out_changed(*lastPath_, path)) {
      log_.info("network path changed; moving the tunnel");
      core_->path_changed();
      refillTokens();
    }
  }
  lastPath_ = path;
}

// ---- The session manager's handle -------------------------------------------------------------

namespace {

// The caller gets sole ownership of this handle while the provider inside stays shared, as its
// weak callbacks need. They hold no lasting reference, so releasing the handle lets the provider
// go once no callback is using it.
class ProviderHandle final : public ne::Provider {
 public:
  explicit ProviderHandle(std::shared_ptr<PacketTunnelProvider> p) : p_(std::move(p)) {}
  void startTunnel(std::optional<ValueDictionary> options, ne::StartCompletion c) override {
    p_->startTunnel(std::move(options), std::move(c));
  }
  void stopTunnel(ne::StopReason reason, ne::Completion c) override {
    p_->stopTunnel(reason, std::move(c));
  }
  void handleAppMessage(Bytes message, ne::MessageReply reply) override {
    p_->handleAppMessage(std::move(message), std::move(reply));
  }
  void sleep(ne::Completion c) override { p_->sleep(std::move(c)); }

 private:
  std::shared_ptr<PacketTunnelProvider> p_;
};

}  // namespace

std::unique_ptr<ne::Provider> make_packet_tunnel_provider(ne::ProviderHost& host,
                                                          PacketTunnelProvider::Environment env) {
  return std::make_unique<ProviderHandle>(PacketTunnelProvider::make(host, std::move(env)));
}

}  // namespace veskar
