// The split-tunnelling controller: the stored choice, the serialised syncs of the proxy profile,
// the stop watch with its bounded restarts, and adding picked apps.
#include "app/split/split_tunnel_controller.h"

#include <thread>

#include <QPointer>
#include <nlohmann/json.hpp>

#include "app/split/split_tunnel_app_bundle.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/base64.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace {

using Json = nlohmann::ordered_json;

// Keeps the split-tunnelling proxy in step with the stored choice, the VPN's phase and the kill
// switch. The setters, addApps and remove go through save, and bind's observers report the other
// two; both ways end in requestSync, which runs one sync at a time. sync then stops or removes
// profiles, or saves one, brings its session up to date and watches it. When that session drops,
// proxyStopped asks for another sync after a delay, up to a limit. The sync and restart coroutines
// can outlast the controller, so they hold alive_ and test it after each wait.
Bytes toBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// An error without a description is shown as its domain and code.
std::string describe(const ne::Error& error) {
  return error.description.empty() ? error.domain + " " + std::to_string(error.code)
                                   : error.description;
}

}  // namespace

// Encodes a whole policy just to lift out its "apps" array, so the stored list has the form that
// decode hands back to the policy's decoder. The strategy is a constant and is not stored.
Bytes SplitTunnelController::Saved::encoded() const {
  // The apps in the policy's own JSON form.
  SplitTunnelPolicy policy{mode, SplitTunnelStrategy::bypassViaPhysical, apps};
  Bytes policyJson = policy.encoded();
  Json parsed = Json::parse(policyJson.begin(), policyJson.end());
  Json saved = Json::object();
  saved["enabled"] = enabled;
  saved["mode"] = std::string(rawValue(mode));
  saved["apps"] = parsed["apps"];
  return toBytes(saved.dump());
}

std::optional<SplitTunnelController::Saved> SplitTunnelController::Saved::decode(
    std::span<const std::uint8_t> bytes) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the
  // is_object test rejects.
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto enabled = parsed.find("enabled");
  auto mode = parsed.find("mode");
  auto apps = parsed.find("apps");
  if (enabled == parsed.end() || !enabled->is_boolean() || mode == parsed.end() ||
      apps == parsed.end()) {
    return std::nullopt;
  }
  // The policy's decoder holds the rules for the mode and the apps.
  Json policy = Json::object();
  policy["mode"] = *mode;
  policy["strategy"] = std::string(rawValue(SplitTunnelStrategy::bypassViaPhysical));
  policy["apps"] = *apps;
  auto decoded = SplitTunnelPolicy::decode(toBytes(policy.dump()));
  if (!decoded) return std::nullopt;
  return Saved{enabled->get<bool>(), decoded->mode, decoded->apps};
}

SplitTunnelController::SplitTunnelController(Defaults defaults, TunnelService& service,
                                             app::AppClock& clock, QObject* parent)
    : QObject(parent),
      checkBundle(splitTunnelAppFromBundle),
      defaults_(std::move(defaults)),
      service_(service),
      clock_(clock),
      log_("com.veskar.mac.direct", "split") {
  if (auto data = defaults_.data(defaultsKey)) {
    if (auto saved = Saved::decode(*data)) {
      // Assigned directly, because the setters would write the choice back and request a sync.
      // Data that does not decode leaves the fields at their initial values.
      enabled = saved->enabled;
      mode = saved->mode;
      apps = saved->apps;
    }
  }
}

// The flag goes false first, so a coroutine or observer that runs later sees it through its own
// copy and leaves the members alone.
SplitTunnelController::~SplitTunnelController() {
  *alive_ = false;
  for (auto& unsubscribe : subscriptions_) unsubscribe();
  QObject::disconnect(proxyObserver_);
}

void SplitTunnelController::setEnabled(bool on) {
  enabled = on;
  save();
}

void SplitTunnelController::setMode(SplitTunnelMode next) {
  mode = next;
  save();
}

void SplitTunnelController::setApps(std::vector<SplitTunnelApp> next) {
  apps = std::move(next);
  save();
}

void SplitTunnelController::bind(TunnelController& tunnel) {
  bind(tunnel.snapshot, tunnel.killSwitch, &tunnel);
}

void SplitTunnelController::bind(app::Published<TunnelSnapshot>& snapshot,
                                 app::Published<bool>& killSwitch, QObject* owner) {
  // A given owner stands for the lifetime of both published values: once it is gone they are not
  // touched, not even to unobserve. With a null owner the caller must keep them alive longer than
  // the controller.
  QPointer<QObject> guard(owner);
  const bool guarded = owner != nullptr;
  auto gone = [guard, guarded] { return guarded && !guard; };
  auto alive = alive_;
  // Starts empty, so the first call reports even false; after that, snapshots that leave the
  // connected state unchanged request no sync. It is shared because the observer's copy of the
  // lambda and the direct call below must remember the same value.
  auto lastConnected = std::make_shared<std::optional<bool>>();
  auto onSnapshot = [this, alive, gone, &snapshot, lastConnected](const TunnelSnapshot&) {
    if (!*alive || gone()) return;
    const bool connected = snapshot.get().phase == TunnelSnapshot::Phase::connected;
    if (*lastConnected == connected) return;
    *lastConnected = connected;
    connectedChanged(connected);
  };
  auto lastKillSwitch = std::make_shared<std::optional<bool>>();
  auto onKillSwitch = [this, alive, gone, &killSwitch, lastKillSwitch](const bool&) {
    if (!*alive || gone()) return;
    const bool on = killSwitch.get();
    if (*lastKillSwitch == on) return;
    *lastKillSwitch = on;
    killSwitchChanged(on);
  };
  auto snapshotToken = snapshot.observe(onSnapshot);
  auto killSwitchToken = killSwitch.observe(onKillSwitch);
  subscriptions_.push_back([gone, &snapshot, snapshotToken] {
    if (!gone()) snapshot.unobserve(snapshotToken);
  });
  subscriptions_.push_back([gone, &killSwitch, killSwitchToken] {
    if (!gone()) killSwitch.unobserve(killSwitchToken);
  });
  // Takes over the current values by hand. A sync task starts on a later turn and clears
  // syncAgain_ first, so when none was running these two calls lead to a single pass that sees
  // both values.
  onSnapshot(snapshot.get());
  onKillSwitch(killSwitch.get());
}

void SplitTunnelController::connectedChanged(bool connected) {
  // A new connection gives the proxy its full number of restarts again; losing the connection
  // leaves the count alone.
  if (connected) restarts_ = 0;
  vpnConnected_ = connected;
  requestSync();
}

void SplitTunnelController::killSwitchChanged(bool on) {
  killSwitch_ = on;
  requestSync();
}

void SplitTunnelController::save() {
  // A changed choice also earns a fresh set of restarts, which is the way out of a given-up state
  // without a reconnect.
  restarts_ = 0;
  Saved saved{enabled.get(), mode.get(), apps.get()};
  defaults_.set(defaultsKey, Value(saved.encoded()));
  Q_EMIT changed();
  requestSync();
}

// Returns how many paths were refused. An app already on the list is neither added nor counted.
QCoro::Task<int> SplitTunnelController::addApps(std::vector<std::string> paths) {
  struct Checked {
    std::vector<std::optional<SplitTunnelApp>> results;
    app::Completion done;
  };
  // Shared by the thread and this coroutine. The thread works on copies of the paths and the check
  // function and touches no member of the controller.
  auto checked = std::make_shared<Checked>();
  // Reading packages' checksum lists takes a while: off the main thread, results handed back.
  std::thread([checked, paths, check = checkBundle] {
    for (const auto& path : paths) checked->results.push_back(check(path));
    app::post([checked] { checked->done.finish(); });
  }).detach();
  co_await checked->done.wait();

  // Read after the wait, so changes made to the list while the check ran are kept.
  std::vector<SplitTunnelApp> list = apps.get();
  bool changedList = false;
  int refused = 0;
  for (const auto& result : checked->results) {
    if (!result) {
      ++refused;
      continue;
    }
    bool present = false;
    // The list grows as results are added, so two picks that resolve to the same executable in one
    // call give one entry.
    for (const auto& app : list) present = present || app.bundlePath == result->bundlePath;
    if (present) continue;
    list.push_back(*result);
    changedList = true;
  }
  // With nothing new there is no save, and so no sync and no reset of the restart count.
  if (changedList) {
    apps = std::move(list);
    save();
  }
  co_return refused;
}

void SplitTunnelController::remove(const SplitTunnelApp& app) {
  std::vector<SplitTunnelApp> list;
  for (const auto& a : apps.get()) {
    if (a.bundlePath != app.bundlePath) list.push_back(a);
  }
  apps = std::move(list);
  save();
}

void SplitTunnelController::requestSync() {
  // The running pass may have read the state before this change, so one more is noted. However
  // many requests arrive during a pass, they lead to one further pass.
  if (syncing_) {
    syncAgain_ = true;
    return;
  }
  syncing_ = true;
  // The task starts on a later turn of the loop, when the controller may already be gone.
  app::spawnLater([this, alive = alive_](app::CancelToken) -> QCoro::Task<> {
    if (!*alive) co_return;
    do {
      // Cleared before the pass, not after it, or a request made while sync waits would be lost.
      syncAgain_ = false;
      co_await sync();
      if (!*alive) co_return;
    } while (syncAgain_);
    syncing_ = false;
  });
}

SplitTunnelPolicy SplitTunnelController::policy() const {
  return SplitTunnelPolicy{mode.get(), SplitTunnelStrategy::bypassViaPhysical, apps.get()};
}

void SplitTunnelController::setStatus(Status next) {
  // Compared before the assignment, so listeners hear of real changes alone.
  const bool moved = status.get() != next;
  status = next;
  if (moved) Q_EMIT changed();
}

void SplitTunnelController::fail(const std::string& description, bool clearApplied) {
  // An empty applied_ differs from any policy, so the next sync that finds the session running
  // sends the policy again.
  if (clearApplied) applied_.reset();
  setStatus(Status::failed);
  log_.error("split: " + description);
}

QCoro::Task<> SplitTunnelController::sync() {
  auto alive = alive_;
  // An empty app list counts as switched off. If the choice changes after this line, the extra
  // pass noted by requestSync picks it up.
  const bool wanted = enabled.get() && !apps.get().empty();
  auto loaded = co_await service_.loadProxyProfiles();
  if (!*alive) co_return;
  if (!loaded.ok()) {
    fail(describe(loaded.error()));
    co_return;
  }
  const std::vector<ne::Profile> profiles = loaded.value();

  if (!wanted || killSwitch_ || !vpnConnected_) {
    // Set before the sessions are stopped: proxyStopped ignores a drop unless the status is
    // active, so a deliberate stop is not taken for a failure. Off outranks the kill switch, which
    // outranks waiting for the VPN.
    setStatus(!wanted ? Status::off
                      : (killSwitch_ ? Status::blockedByKillSwitch : Status::waitingForVPN));
    for (const auto& profile : profiles) {
      const std::string id = profile.identifier;
      auto stopped = co_await service_.stopSession(id);
      if (!*alive) co_return;
      (void)stopped;  // a session already down is no failure
      // While split tunnelling is still wanted the profile is stopped but kept; it is removed only
      // when switched off.
      if (wanted) continue;
      auto removed = co_await service_.removeProfile(id);
      if (!*alive) co_return;
      if (removed) {
        fail(describe(*removed));
        co_return;
      }
    }
    co_return;
  }

  ne::Profile profile;
  profile.kind = ne::ProfileKind::transparentProxy;
  // Starting from the first stored profile carries its identifier over; a new one is made only
  // when none exists.
  if (!profiles.empty()) profile = profiles.front();
  const SplitTunnelPolicy next = policy();
  const Bytes encoded = next.encoded();
  ne::TunnelProtocol protocol;
  protocol.providerBundleIdentifier = VESKARShared::tunnelBundleId();
  protocol.serverAddress = serverAddress;
  protocol.providerConfiguration = {{SplitTunnelPolicy::configurationKey, Value(encoded)}};
  profile.protocolConfiguration = protocol;
  profile.localizedDescription = profileDescription;
  profile.isEnabled = true;

  auto saved = co_await service_.saveProfile(profile);
  if (!*alive) co_return;
  if (!saved.ok()) {
    fail(describe(saved.error()));
    co_return;
  }
  const std::string id = saved.value().identifier;
  // Only the success of this second load matters here; its list is not used.
  auto reloaded = co_await service_.loadProxyProfiles();
  if (!*alive) co_return;
  if (!reloaded.ok()) {
    fail(describe(reloaded.error()));
    co_return;
  }

  const ne::Status current = service_.status(id);
  // A session still connecting counts as running and gets a message, not a second start.
  if (current == ne::Status::connected || current == ne::Status::connecting) {
    // applied_ is the policy this controller last brought into force. When it equals the new one
    // there is nothing to send.
    if (applied_ != next) {
      Json message = Json::object();
      // JSON strings hold text, so the policy's bytes travel as base64.
      message[SplitTunnelPolicy::messageKey] = base64_encode(encoded);
      const Bytes body = toBytes(message.dump());
      auto reply = co_await service_.sendProviderMessage(id, body);
      if (!*alive) co_return;
      if (!reply.ok()) {
        fail(describe(reply.error()));
        co_return;
      }
    }
  } else {
    auto refused = co_await service_.startSession(id, std::nullopt);
    if (!*alive) co_return;
    if (refused) {
      fail(describe(*refused));
      co_return;
    }
  }
  // Reached only once the session was started, accepted the message or needed none, so a failed
  // attempt is not recorded as applied.
  applied_ = next;
  setStatus(Status::active);
  watch(id);
  log_.info("split: " + std::string(rawValue(next.mode)) + ", " + std::to_string(next.apps.size()) +
            " apps");
}

void SplitTunnelController::watch(const std::string& identifier) {
  // Each successful sync comes through here; without this, connections would pile up and one drop
  // would be counted several times.
  QObject::disconnect(proxyObserver_);
  watched_ = identifier;
  proxyObserver_ =
      connect(&service_, &TunnelService::statusChanged, this, [this](const QString& changed) {
        if (changed.toStdString() != watched_) return;
        // The signal names the session but not its state, so the state is asked for.
        if (isSessionDown(service_.status(watched_))) proxyStopped();
      });
}

void SplitTunnelController::proxyStopped() {
  if (status.get() != Status::active) return;
  applied_.reset();
  if (restarts_ >= restartLimit) {
    setStatus(Status::failed);
    log_.error("split: proxy stopped " + std::to_string(restarts_) +
               " times, giving up until the VPN reconnects");
    return;
  }
  ++restarts_;
  log_.info("split: proxy stopped unexpectedly, restart " + std::to_string(restarts_));
  // The count was raised first, so the waits are one restartStep, then two, then three, and not
  // zero for the first.
  const double delay = restarts_ * restartStep;
  app::spawn([this, alive = alive_, delay](app::CancelToken) -> QCoro::Task<> {
    co_await clock_.sleep(delay);
    // Going through requestSync makes the restart look again at the choice, the kill switch and
    // the VPN, which may have changed during the delay.
    if (*alive) requestSync();
  });
}

}  // namespace veskar
