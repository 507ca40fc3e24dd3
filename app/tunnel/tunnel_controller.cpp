// The tunnel controller: every profile change runs through one queue; settings reach the shared
// defaults at once, a running tunnel by message and the stored profile through the queue.
#include "app/tunnel/tunnel_controller.h"

#include <algorithm>

#include <QPointer>
#include <nlohmann/json.hpp>

#include "app/runtime/app_activity.h"
#include "app/runtime/app_defaults.h"
#include "app/settings/diagnostics_rules.h"
#include "app/tunnel/tunnel_log.h"
#include "platform/info.h"
#include "shared/session_usage.h"
#include "shared/tunnel_app_message.h"
#include "shared/tunnel_display.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace {

// Owns the VPN profile through manager_, starts and stops its session, and works out what the
// window shows. Service and tunnel signals lead to refresh(), which reconciles the tunnel's last
// report in reported_ with the system status and puts the result in snapshot. Saves, reloads and
// restarts are chained on profileTail_ by queueProfileChange; code already inside a queued change
// calls the save and restart routines directly. Until loadProfile has set profileLoaded_,
// systemStatus gives nothing and checkProtection does nothing. Secrets reach the tunnel in start
// options or by message.
constexpr const char* kServerAddress = "VESKAR";
constexpr const char* kLocalizedDescription = "VESKAR";
constexpr const char* kBuildInfoKey = "CFBundleVersion";

// Provider-configuration and start-option keys read by the extension.
namespace Keys {
constexpr const char* killSwitch = "killSwitch";
constexpr const char* relayId = "relayId";
constexpr const char* relays = "relays";
constexpr const char* issuerKeys = "issuerKeys";
constexpr const char* apiBaseURL = "apiBaseURL";
constexpr const char* startedBy = "veskar.startedBy";
}  // namespace Keys

Bytes toBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The returned pointer points into the list and is valid only as long as the list is, so
// loadProfile copies the profile out. An empty list gives nullptr.
const ne::Profile* chooseProfile(const std::vector<ne::Profile>& list) {
  if (list.empty()) return nullptr;
  for (const auto& profile : list) {
    if (profile.protocolConfiguration &&
        profile.protocolConfiguration->providerBundleIdentifier == VESKARShared::tunnelBundleId()) {
      return &profile;
    }
  }
  return &list.front();
}

}  // namespace

// Failure details after which handleFailedReport turns on-demand off even when the start was not
// recent.
const std::vector<std::string>& TunnelController::reconnectEndingCodes() {
  static const std::vector<std::string> codes = {"no_relays", "unknown_relay", "nothing_to_try",
                                                 "device_not_registered"};
  return codes;
}

TunnelController::TunnelController(TunnelService& service, app::AppClock& clock, QObject* parent)
    : QObject(parent), service_(service), clock_(clock) {
  diagnostics::resetIfUnavailable();
  // The settings are read in before observeSettings registers the observers, so loading them does
  // not count as a change and queues no save.
  relayId = VESKARShared::relayId();
  killSwitch = VESKARShared::killSwitch();
  excludeLocalNetworks = VESKARShared::excludeLocalNetworks();
  snapshot = launchSnapshot();
  // Keeps the stored report unaltered, while snapshot may show a softened form of it from
  // launchSnapshot.
  reported_ = TunnelSnapshot::load();
  observeSettings();

  // The callbacks below can run after this object is gone. The QPointer is then null, and each
  // callback tests it before use.
  QPointer<TunnelController> self(this);
  observer_ = std::make_unique<DarwinObserver>(
      VESKARShared::stateChangedNotification(),
      [](std::function<void()> block) { app::post(std::move(block)); },
      [self] {
        if (self) self->refresh();
      });
  connect(&service_, &TunnelService::statusChanged, this, [self](const QString&) {
    app::post([self] {
      if (self) self->refresh();
    });
  });
  // The stored profile changed in the service, so it is reloaded in turn with the other changes
  // before refresh() reads it. self is tested again after the wait, because the controller can be
  // destroyed meanwhile.
  connect(&service_, &TunnelService::configurationChanged, this, [self] {
    app::spawnLater([self](app::CancelToken) -> QCoro::Task<> {
      if (!self) co_return;
      auto change = [self]() -> QCoro::Task<> {
        if (self) co_await self->reloadStoredProfile();
      };
      co_await self->queueProfileChange(std::nullopt, change);
      if (self) self->refresh();
    });
  });
  connect(&app::AppActivity::instance(), &app::AppActivity::becameActive, this, [self] {
    app::post([self] {
      if (!self) return;
      self->prefetchOnActivate();
      self->checkProtection();
    });
  });
}

TunnelController::~TunnelController() {
  // Removes the handler that startSecretsDelivery installed, so secrets keeps no callback of a
  // destroyed controller.
  if (secrets) secrets->onChange = nullptr;
}

// --- state and observers ---

void TunnelController::observeSettings() {
  snapshot.observe([this](const TunnelSnapshot& previous) { onSnapshotChanged(previous); });

  relayId.observe([this](const std::string& previous) {
    // Written before the comparison, so the shared default follows each assignment; only a real
    // change goes on to save the profile.
    VESKARShared::setRelayId(relayId.get());
    if (relayId.get() == previous) return;
    saveProfileQuietlyLater();
  });

  killSwitch.observe([this](const bool& previous) {
    VESKARShared::setKillSwitch(killSwitch.get());
    // Sent even while settingWithoutSaving_ is set, so a running tunnel also hears of a value that
    // was reverted or taken from the profile.
    sendKillSwitch();
    // settingWithoutSaving_ marks assignments made by the controller itself. They must neither
    // count as the user's choice nor queue another save, which after a failed save would start the
    // cycle again.
    if (killSwitch.get() == previous || settingWithoutSaving_) return;
    VESKARShared::setKillSwitchChosen(true);
    QPointer<TunnelController> self(this);
    app::spawnLater([self, previous](app::CancelToken) -> QCoro::Task<> {
      if (!self) co_return;
      std::function<void()> revert = [self, previous] {
        if (self) self->killSwitch = previous;
      };
      co_await self->settingChanged(true, revert);
    });
  });

  excludeLocalNetworks.observe([this](const bool& previous) {
    VESKARShared::setExcludeLocalNetworks(excludeLocalNetworks.get());
    if (excludeLocalNetworks.get() == previous || settingWithoutSaving_) return;
    QPointer<TunnelController> self(this);
    app::spawnLater([self, previous](app::CancelToken) -> QCoro::Task<> {
      if (!self) co_return;
      // A restart is needed only while the kill switch keeps all traffic in the tunnel.
      std::function<void()> revert = [self, previous] {
        if (self) self->excludeLocalNetworks = previous;
      };
      co_await self->settingChanged(self->killSwitch.get(), revert);
    });
  });
}

// Only a stored connected phase is altered. The shown copy keeps the relay and the time, and drops
// the other fields of the old session.
TunnelSnapshot TunnelController::launchSnapshot() {
  TunnelSnapshot stored = TunnelSnapshot::load();
  if (stored.phase != TunnelSnapshot::Phase::connected) return stored;
  // Left over from an earlier run: shown as connecting until the running tunnel confirms it.
  TunnelSnapshot shown;
  shown.phase = TunnelSnapshot::Phase::racing;
  shown.relayId = stored.relayId;
  shown.updatedAt = stored.updatedAt;
  return shown;
}

// Acts only on the step into connected; an update from connected to connected leaves lastError
// alone and offers nothing.
void TunnelController::onSnapshotChanged(const TunnelSnapshot& previous) {
  if (snapshot.get().phase == TunnelSnapshot::Phase::connected &&
      previous.phase != TunnelSnapshot::Phase::connected) {
    lastError = std::nullopt;
    offerKillSwitchIfDue();
  }
}

// Offered at most once: the flag is stored before the offer is shown, and a user who has ever
// changed the kill switch is not asked.
void TunnelController::offerKillSwitchIfDue() {
  if (snapshot.get().phase != TunnelSnapshot::Phase::connected || killSwitch.get()) return;
  if (VESKARShared::killSwitchOffered() || VESKARShared::killSwitchChosen()) return;
  VESKARShared::setKillSwitchOffered(true);
  showsKillSwitchOffer = true;
}

// A relay missing from the list is replaced by the first one only while the tunnel is off, so a
// running session keeps its relay. The snapshot is requested before updateAutoReconnectOff, which
// reads the display that requestSnapshot has just reconciled.
void TunnelController::refresh() {
  if (!snapshot.get().isOn() && !relays.get().empty() && !contains(relays.get(), relayId.get())) {
    relayId = relays.get().front();
  }
  if (secretsOutbox_.needsDelivery()) deliverSecrets();
  requestSnapshot();
  updateAutoReconnectOff();
}

void TunnelController::checkBuildChange() {
  const std::string build = info::string_value(kBuildInfoKey).value_or("");
  Defaults standard = app::AppDefaults::standard();
  const auto last = standard.string(app::AppDefaults::lastLaunchedBuildKey);
  const bool onDemand = manager_ && manager_->profile.isOnDemandEnabled;
  // Without a recorded build, as on a first launch, there is no notice. With 41 recorded and 42
  // running, it appears if the tunnel was stopped for the update, or if the kill switch and
  // on-demand are both on.
  showsUpdateNotice = last && *last != build &&
                      (VESKARShared::stoppedForUpdate() || (killSwitch.get() && onDemand));
  standard.set(app::AppDefaults::lastLaunchedBuildKey, Value(build));
  VESKARShared::setStoppedForUpdate(false);
}

// --- connect and disconnect ---

QCoro::Task<> TunnelController::toggle() {
  // At most one pass falls back to the first relay before the connect path.
  for (int pass = 0; pass < 2; ++pass) {
    if (disconnecting.get()) co_return;
    if (snapshot.get().isOn()) {
      co_await disconnect();
      lastError = std::nullopt;
      co_return;
    }
    if (contains(relays.get(), relayId.get())) {
      co_await connectPath();
      co_return;
    }
    if (relays.get().empty()) {
      lastError = std::string(TunnelErrorText::noServers);
      co_return;
    }
    // The next pass finds this relay in the list and connects. With relays a and b and a chosen
    // relay c, pass 0 sets a and pass 1 connects with it.
    relayId = relays.get().front();
  }
}

// Activates the system extension if there is one, saves the profile through the queue, and starts
// the session only if both worked. A failure at any step sets lastError and ends the attempt.
QCoro::Task<> TunnelController::connectPath() {
  if (systemExtension != nullptr) {
    auto failure = co_await systemExtension->activate();
    if (failure) {
      lastError = errorMessage(*failure);
      co_return;
    }
  }
  // Both times are noted before the save, so a disconnect still in progress sees a newer start
  // through its newerStart action. startedAt_ is set again once the start was accepted, leaving
  // the time spent saving out of the recent-start window.
  VESKARShared::noteUserStart();
  startedAt_ = clock_.now();
  std::optional<ne::Error> saveError;
  auto change = [this, &saveError]() -> QCoro::Task<> {
    saveError = co_await saveProfileForConnect();
  };
  co_await queueProfileChange(std::nullopt, change);
  if (saveError) {
    lastError = errorMessage(*saveError);
    co_return;
  }
  needsVPNPermission = false;
  if (manager_) {
    auto manager = manager_;
    auto failed = co_await manager->start(startOptions());
    if (failed) {
      lastError = errorMessage(*failed);
      co_return;
    }
  }
  startedAt_ = clock_.now();
  lastError = std::nullopt;
}

// Used for a first start and for a restart, so both carry the current relay and kill switch even
// if the stored profile is behind.
ValueDictionary TunnelController::startOptions() {
  ValueDictionary options;
  options[Keys::relayId] = Value(relayId.get());
  options[Keys::killSwitch] = Value(killSwitch.get());
  options[Keys::startedBy] = Value("app");
  if (secrets) {
    auto [device, credential] = secrets->readSecrets();
    auto update = secretsOutbox_.update(device, credential);
    // An update that only clears secrets is left out here; attemptSecretsDelivery has its own
    // routes for that.
    if (update && !update->isClear()) {
      if (auto json = update->encoded()) options[TunnelSecretsUpdate::optionKey] = Value(*json);
    }
  }
  return options;
}

// noteAppStop is recorded only when a stop is really sent. With the session already down, the
// method logs and leaves no note.
void TunnelController::stopTunnel() {
  if (!manager_) return;
  if (status() == ne::Status::disconnected) {
    tunnelLog().info("disconnect: no session running, no stop sent");
    return;
  }
  VESKARShared::noteAppStop();
  manager_->stop();
}

// Runs DisconnectSequence with actions bound to this controller. The disconnecting flag turns away
// a second call, blocks toggle, and holds back secrets delivery until the end.
QCoro::Task<> TunnelController::disconnect() {
  if (disconnecting.get()) co_return;
  disconnecting = true;
  const Date began = clock_.now();

  if (!manager_) {
    auto loaded = co_await TunnelProfiles::loadTunnelManager(service_);
    if (loaded.ok() && loaded.value()) {
      auto found = loaded.value();
      auto change = [this, found]() -> QCoro::Task<> {
        // Tested again inside the queue, because a connect that was queued earlier may have
        // created a manager while this one was loading.
        if (!manager_) {
          manager_ = found;
          managerIsStored_ = true;
        }
        co_return;
      };
      co_await queueProfileChange(disconnectQueueLimit, change);
    }
  }

  if (manager_) {
    QPointer<TunnelController> self(this);
    app::AppClock* clock = &clock_;
    TunnelService* service = &service_;
    DisconnectSequence::Actions actions;
    actions.withdrawOnDemand = [self]() -> QCoro::Task<bool> {
      if (!self) co_return true;
      co_return co_await self->setOnDemandQueued(false, disconnectQueueLimit);
    };
    // Goes to the service without the queue, so it can work even when a queued change is stuck.
    // disableProfile does the same.
    actions.withdrawOnDemandDirectly = [service]() -> QCoro::Task<bool> {
      co_return co_await TunnelProfiles::turnOnDemandOff(*service, false);
    };
    actions.stop = [self]() -> QCoro::Task<> {
      if (self) self->stopTunnel();
      co_return;
    };
    actions.waitUntilDown = [self, clock]() -> QCoro::Task<bool> {
      if (!self || !self->manager_) co_return true;
      auto manager = self->manager_;
      co_return co_await TunnelProfiles::waitForDisconnect(*clock, *manager);
    };
    actions.disableProfile = [service]() -> QCoro::Task<bool> {
      co_return co_await TunnelProfiles::turnOnDemandOff(*service, true);
    };
    // Either time is enough: startedAt_ covers starts by this controller, userStartAt also those
    // noted by the toggle command. Both must be strictly later than began.
    actions.newerStart = [self, began]() -> QCoro::Task<bool> {
      if (!self) co_return false;
      const auto startedAt = self->startedAt_;
      const auto userStartAt = VESKARShared::userStartAt();
      co_return (startedAt && *startedAt > began) || (userStartAt && *userStartAt > began);
    };
    actions.log = [](const std::string& line) { tunnelLog().info(line); };

    auto outcome = co_await DisconnectSequence::run(clock_, std::move(actions));
    if (outcome.down && outcome.onDemandOff) {
      // With the session down and on-demand off, this writes includeAllNetworks off, so that the
      // profile does not go on blocking traffic without a tunnel.
      co_await syncProtection(true);
    } else {
      lastError = std::string(TunnelErrorText::disconnectFailed);
    }
    refresh();
    // attemptSecretsDelivery gives up while disconnecting is set. The attempt sleeps first, and
    // the flag is cleared below without another suspension.
    deliverSecrets();
  }
  disconnecting = false;
}

// --- settings and messages ---

void TunnelController::sendMessage(const TunnelAppMessage& message) {
  if (!manager_) return;
  auto manager = manager_;
  Bytes data = toBytes(message.encode());
  app::spawn(
      [manager, data](app::CancelToken) -> QCoro::Task<> { co_await manager->sendMessage(data); });
}

void TunnelController::sendKillSwitch() {
  // Without a running session there is nobody to tell; the value reaches the next session through
  // startOptions.
  if (!manager_ || isSessionDown(status())) return;
  TunnelAppMessage message;
  message.killSwitch = killSwitch.get();
  sendMessage(message);
}

QCoro::Task<> TunnelController::selectRelay(std::string relay) {
  if (relay == relayId.get()) co_return;
  // The assignment runs the observer, which stores the relay and queues a quiet save. The rest of
  // the method is about a session that is already running.
  relayId = relay;
  if (!snapshot.get().isOn() || !manager_) co_return;
  TunnelAppMessage message;
  message.relayId = relay;
  auto manager = manager_;
  auto reply = co_await manager->sendMessage(toBytes(message.encode()));
  if (reply.ok()) co_return;
  // The running tunnel cannot switch by itself: a new start takes the new relay.
  auto result = std::make_shared<bool>(true);
  auto change = [this, result]() -> QCoro::Task<> { co_await restartTunnel(result); };
  co_await queueProfileChange(std::nullopt, change);
}

// All or nothing: one entry without a string relayId gives an empty list with decoded false, so
// [{"relayId":"a"},{}] yields nothing. A valid empty array gives an empty list with decoded true,
// which lets callers tell no relays from unreadable data.
std::vector<std::string> TunnelController::relayIds(const Bytes& json, bool* decoded) {
  *decoded = false;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& relay : parsed) {
    if (!relay.is_object()) return {};
    auto it = relay.find("relayId");
    if (it == relay.end() || !it->is_string()) return {};
    ids.push_back(it->get<std::string>());
  }
  *decoded = true;
  return ids;
}

namespace {

std::map<QString, ProbeTarget> targetsOf(const Bytes& json) {
  return ProbeTarget::targets(
      QByteArray(reinterpret_cast<const char*>(json.data()), static_cast<qsizetype>(json.size())));
}

}  // namespace

void TunnelController::updateRelays(const Bytes& json) {
  bool decoded = false;
  auto ids = relayIds(json, &decoded);
  if (!decoded) return;
  relays = ids;
  if (!snapshot.get().isOn() && !ids.empty() && !contains(ids, relayId.get())) {
    relayId = ids.front();
  }
}

void TunnelController::relaysChanged(const Bytes& json) {
  // Compares raw bytes, so repeated delivery of the same list causes no new save. The same relays
  // in another order or spacing count as a change.
  if (relaysJSON_ && *relaysJSON_ == json) return;
  relaysJSON_ = json;
  updateRelays(json);
  probeTargets = targetsOf(json);
  saveProfileQuietlyLater();
}

void TunnelController::issuerKeysChanged(const Bytes& json) {
  if (issuerKeysJSON_ && *issuerKeysJSON_ == json) return;
  issuerKeysJSON_ = json;
  saveProfileQuietlyLater();
}

// Empty when there is no session, when the message fails and when the tunnel sends no data.
QCoro::Task<std::optional<SessionUsage>> TunnelController::sessionUsage() {
  if (!manager_ || isSessionDown(status())) co_return std::nullopt;
  TunnelAppMessage message;
  message.stats = true;
  auto manager = manager_;
  auto reply = co_await manager->sendMessage(toBytes(message.encode()));
  if (!reply.ok() || !reply.value()) co_return std::nullopt;
  co_return SessionUsage::decode(*reply.value());
}

// Asks only a connected tunnel; other states return without a message.
void TunnelController::prefetchOnActivate() {
  if (!manager_ || status() != ne::Status::connected) return;
  TunnelAppMessage message;
  message.prefetchTokens = true;
  sendMessage(message);
}

QCoro::Task<> TunnelController::enableAutoReconnect() {
  co_await setOnDemandQueued(true, std::nullopt);
  refresh();
}

// timeLimit bounds only the wait for the previous change, not the change itself. The result starts
// empty and counts as false unless setOnDemand has filled it in.
QCoro::Task<bool> TunnelController::setOnDemandQueued(bool on, std::optional<double> timeLimit) {
  auto result = std::make_shared<std::optional<bool>>();
  auto change = [this, on, result]() -> QCoro::Task<> { *result = co_await setOnDemand(on); };
  co_await queueProfileChange(timeLimit, change);
  co_return result->value_or(false);
}

// Saves the setting or reverts it, then restarts the session if the setting needs that. A failed
// save ends here, since a restart would have nothing new to apply.
QCoro::Task<> TunnelController::settingChanged(bool restart, std::function<void()> revert) {
  if (!manager_) co_return;
  auto saved = std::make_shared<bool>(false);
  auto change = [this, saved, revert]() -> QCoro::Task<> {
    *saved = co_await saveProfileOrRevert(revert);
  };
  co_await queueProfileChange(std::nullopt, change);
  if (!*saved || !restart) co_return;
  // Set before the restart, so that if the application quits in the middle, applyPendingRestart
  // finds it on the next launch. With no session running, restartIfActive returns true and the
  // mark is cleared at once.
  VESKARShared::setRestartPending(true);
  const bool restarted = co_await restartIfActive();
  // A restart whose start failed stays pending for the next launch.
  if (restarted) VESKARShared::setRestartPending(false);
}

// --- the profile ---

QCoro::Task<> TunnelController::loadProfile() {
  auto loaded = co_await service_.loadProfiles();
  if (!loaded) {
    lastError = errorMessage(loaded.error());
    co_return;
  }
  std::optional<ne::Profile> chosen;
  if (const ne::Profile* profile = chooseProfile(loaded.value())) chosen = *profile;
  auto change = [this, chosen]() -> QCoro::Task<> {
    // A profile a connect created meanwhile stays.
    if (!manager_ && chosen) manager_ = std::make_shared<TunnelManager>(service_, *chosen);
    co_return;
  };
  co_await queueProfileChange(std::nullopt, change);
  profileLoaded_ = true;
  managerIsStored_ = manager_ != nullptr;

  // The values come from the profile and not from the user, so the observers must not mark the
  // kill switch as chosen or save again.
  settingWithoutSaving_ = true;
  // Only a blocking profile is adopted. One with includeAllNetworks off does not prove that the
  // kill switch is off, because saveProfileOnce also writes it off when no session runs and
  // on-demand is off.
  if (manager_ && manager_->profile.protocolConfiguration &&
      manager_->profile.protocolConfiguration->includeAllNetworks) {
    const bool exclude = manager_->profile.protocolConfiguration->excludeLocalNetworks;
    killSwitch = true;
    excludeLocalNetworks = exclude;
  }
  settingWithoutSaving_ = false;

  co_await syncProtection(true);
  checkBuildChange();
  co_await applyPendingRestart();

  if (manager_ && manager_->profile.protocolConfiguration) {
    const auto& config = manager_->profile.protocolConfiguration->providerConfiguration;
    auto it = config.find(Keys::relays);
    const bool hasRelays = it != config.end() && it->second.asData();
    // Serves until relaysChanged brings a list. relaysJSON_ is left unset here, so even an
    // identical list is then processed in full.
    probeTargets = hasRelays ? targetsOf(*it->second.asData()) : std::map<QString, ProbeTarget>{};
    if (hasRelays) {
      bool decoded = false;
      auto ids = relayIds(*it->second.asData(), &decoded);
      if (decoded) {
        relays = ids;
        if (!snapshot.get().isOn() && !ids.empty() && !contains(ids, relayId.get())) {
          relayId = ids.front();
        }
      }
    }
  }
  refresh();
}

// Chains each change behind the one queued before it, so they run in call order. An operation must
// not itself await queueProfileChange: it would wait for the task it is part of, and without a
// limit that never ends. This is why restartTunnel and clearOnlyStart work directly.
QCoro::Task<> TunnelController::queueProfileChange(std::optional<double> timeLimit,
                                                   std::function<QCoro::Task<>()> operation) {
  auto previous = profileTail_;
  app::AppClock* clock = &clock_;
  auto task =
      app::spawn([previous, timeLimit, clock, operation](app::CancelToken) -> QCoro::Task<> {
        if (previous) {
          if (!timeLimit) {
            co_await previous->wait();
          } else {
            auto wait = [previous]() -> QCoro::Task<> { co_await previous->wait(); };
            // When the limit passes, the operation runs anyway, possibly beside a change that has
            // not finished. disconnect accepts this so that one stuck save cannot hold it up for
            // good.
            const bool ended = co_await app::withTimeLimit(*clock, *timeLimit, wait);
            if (!ended) tunnelLog().info("profile queue: previous change timed out");
          }
        }
        co_await operation();
      });
  // Replaced before the first wait on the new task, so the next caller queues behind this change
  // and not behind the previous one.
  profileTail_ = task;
  co_await task.wait();
}

QCoro::Task<std::optional<ne::Error>> TunnelController::reloadStoredProfile() {
  // A profile that was never saved has no stored copy to read, which counts as success and not as
  // an error.
  if (!manager_ || !managerIsStored_) co_return std::nullopt;
  auto manager = manager_;
  co_return co_await manager->loadFromPreferences();
}

// connecting also turns the profile and on-demand on. sessionExpected only says that a session is
// about to run, and takes the value of connecting when not given.
QCoro::Task<std::optional<ne::Error>> TunnelController::saveProfile(
    bool connecting, std::optional<bool> sessionExpected) {
  if (!manager_) co_return std::nullopt;
  const bool expected = sessionExpected.value_or(connecting);
  auto result = co_await saveProfileOnce(connecting, expected);
  // A stale configuration means the stored copy changed since it was read. It is reloaded and
  // saved once more; a second stale error goes to the caller.
  if (result && ne::is_vpn_error(*result, ne::VPNErrorCode::configurationStale) && manager_) {
    auto manager = manager_;
    auto reloaded = co_await manager->loadFromPreferences();
    if (reloaded) co_return reloaded;
    result = co_await saveProfileOnce(connecting, expected);
  }
  co_return result;
}

QCoro::Task<std::optional<ne::Error>> TunnelController::saveProfileOnce(bool connecting,
                                                                        bool sessionExpected) {
  auto manager = manager_;
  // Reloading first means that fields not set below, such as isEnabled when not connecting, keep
  // their stored values and are not overwritten by an older copy.
  auto reloaded = co_await reloadStoredProfile();
  if (reloaded) {
    tunnelLog().info("profile: not saved, the stored copy could not be read");
    // A user the service refuses is told so, not that the store failed.
    if (reloaded->domain == ne::kControlErrorDomain &&
        reloaded->code == static_cast<std::int64_t>(ne::ControlErrorCode::refused)) {
      co_return reloaded;
    }
    co_return ne::Error{ne::kVPNErrorDomain,
                        static_cast<std::int64_t>(ne::VPNErrorCode::configurationReadWriteFailed),
                        {}};
  }
  ne::Profile& profile = manager->profile;
  ne::TunnelProtocol protocol = profile.protocolConfiguration.value_or(ne::TunnelProtocol{});
  protocol.providerBundleIdentifier = VESKARShared::tunnelBundleId();
  protocol.serverAddress = kServerAddress;
  const bool storedSessionActive = managerIsStored_ && isSessionActive(manager->status());
  // The kill switch alone is not enough: a session must be running or expected, or on-demand must
  // be on. With the kill switch on, the session down, on-demand off and both parameters false,
  // this is false, so an idle profile does not block traffic.
  protocol.includeAllNetworks =
      killSwitch.get() &&
      (connecting || sessionExpected || storedSessionActive || profile.isOnDemandEnabled);
  protocol.excludeLocalNetworks = excludeLocalNetworks.get();
  protocol.enforceRoutes = false;
  protocol.excludeCellularServices = true;
  protocol.excludeAPNs = true;
  protocol.excludeDeviceCommunication = true;

  // Edits the stored configuration in place, so unknown keys survive. Relays and issuer keys not
  // yet received keep their stored values, while an unset apiBaseURL removes its key.
  ValueDictionary& config = protocol.providerConfiguration;
  config[Keys::killSwitch] = Value(killSwitch.get());
  config[Keys::relayId] = Value(relayId.get());
  if (relaysJSON_) config[Keys::relays] = Value(*relaysJSON_);
  if (issuerKeysJSON_) config[Keys::issuerKeys] = Value(*issuerKeysJSON_);
  if (apiBaseURL) {
    config[Keys::apiBaseURL] = Value(*apiBaseURL);
  } else {
    config.erase(Keys::apiBaseURL);
  }
  profile.protocolConfiguration = protocol;
  profile.localizedDescription = kLocalizedDescription;
  if (connecting) {
    profile.isEnabled = true;
    profile.onDemandRules = {ne::OnDemandRule{}};
    profile.isOnDemandEnabled = true;
    tunnelLog().info("on-demand: on (connect)");
  }
  auto saveError = co_await manager->saveToPreferences();
  if (saveError) co_return saveError;
  managerIsStored_ = true;
  // Reads back what was stored, so the copy is current for the start that may follow. An error
  // here is returned like a failed save.
  co_return co_await manager->loadFromPreferences();
}

QCoro::Task<std::optional<ne::Error>> TunnelController::saveProfileForConnect() {
  if (!manager_) {
    ne::Profile fresh;
    fresh.kind = ne::ProfileKind::packetTunnel;
    // Runs inside a queued change, so two connects cannot each create a manager. managerIsStored_
    // stays false until the first save works, which makes reloadStoredProfile skip the reload.
    manager_ = std::make_shared<TunnelManager>(service_, fresh);
  }
  co_return co_await saveProfile(true);
}

// For what the profile carries but the user did not change (relays, keys, the chosen relay):
// saved in turn with the other profile changes, once there is a profile.
void TunnelController::saveProfileQuietlyLater() {
  QPointer<TunnelController> self(this);
  app::spawnLater([self](app::CancelToken) -> QCoro::Task<> {
    // Tested when the task runs, not when it was requested: before the first connect there is no
    // profile, and that connect saves the current values itself.
    if (!self || !self->manager_) co_return;
    auto change = [self]() -> QCoro::Task<> {
      if (self) co_await self->saveProfileQuietly();
    };
    co_await self->queueProfileChange(std::nullopt, change);
  });
}

QCoro::Task<> TunnelController::saveProfileQuietly() {
  co_await saveProfile(false);
}

// On failure the setting goes back to its previous value under settingWithoutSaving_, so the
// observers store and send it without queuing another save.
QCoro::Task<bool> TunnelController::saveProfileOrRevert(std::function<void()> revert) {
  auto failed = co_await saveProfile(false);
  if (!failed) co_return true;
  lastError = errorMessage(*failed);
  settingWithoutSaving_ = true;
  revert();
  settingWithoutSaving_ = false;
  co_return false;
}

// Reloads, edits and saves the profile, and tries one more time after a failure. Must run inside a
// queued change; callers outside go through setOnDemandQueued.
QCoro::Task<bool> TunnelController::setOnDemand(bool on) {
  if (!manager_) co_return true;
  auto manager = manager_;
  bool retried = false;
  for (;;) {
    auto reloaded = co_await reloadStoredProfile();
    if (reloaded) {
      // The one retry is shared by reload and save. A failed reload followed by a failed save ends
      // with false, as two failed saves do.
      if (retried) {
        lastError = std::string(TunnelErrorText::refreshConfiguration);
        co_return false;
      }
      retried = true;
      continue;
    }
    ne::Profile& profile = manager->profile;
    const bool hasProtocol = profile.protocolConfiguration.has_value();
    // A profile without a protocol is treated as active, which keeps the lines below from reading
    // a protocol that is not there. For a running session includeAllNetworks is left as it is.
    const bool active = isSessionActive(manager->status()) || !hasProtocol;
    // With no session, blocking makes sense only if on-demand can bring the tunnel up. Turning
    // on-demand off therefore also writes includeAllNetworks off, whatever the kill switch says.
    const bool wanted = on && killSwitch.get();
    const bool protectionChanges =
        !active && profile.protocolConfiguration->includeAllNetworks != wanted;
    // Nothing is saved when the profile already says what is wanted. Empty rules with on-demand on
    // still cause a save, because the rule has to be put in.
    if (managerIsStored_ && profile.isOnDemandEnabled == on && !protectionChanges &&
        !(on && profile.onDemandRules.empty())) {
      co_return true;
    }
    if (on) profile.onDemandRules = {ne::OnDemandRule{}};
    profile.isOnDemandEnabled = on;
    if (!active) profile.protocolConfiguration->includeAllNetworks = wanted;
    auto saveError = co_await manager->saveToPreferences();
    if (saveError) {
      if (retried) {
        lastError = errorMessage(*saveError);
        co_return false;
      }
      retried = true;
      continue;
    }
    managerIsStored_ = true;
    co_await manager->loadFromPreferences();
    tunnelLog().info(std::string("on-demand: ") + (on ? "on" : "off"));
    co_return true;
  }
}

// The failed report is handled first, since it may queue turning on-demand off. The notice
// concerns only a tunnel that is on.
void TunnelController::updateAutoReconnectOff() {
  handleFailedReport();
  checkProtection();
  autoReconnectOff = snapshot.get().isOn() && manager_ && !manager_->profile.isOnDemandEnabled;
}

// --- the shown snapshot ---

ne::Status TunnelController::status() const {
  return manager_ ? manager_->status() : ne::Status::invalid;
}

bool TunnelController::sessionRunning() const {
  return manager_ && isSessionActive(status());
}

// Empty means not known yet, before loadProfile has finished; invalid means the profiles were read
// and there is none.
std::optional<SystemVPNStatus> TunnelController::systemStatus() const {
  if (!profileLoaded_) return std::nullopt;
  if (!manager_) return SystemVPNStatus::invalid;
  return SystemVPNStatusRule::fromStatus(static_cast<std::int64_t>(manager_->status()));
}

void TunnelController::requestSnapshot() {
  // Reconciles with the last report at once, so the display follows the system status even if the
  // tunnel never answers. The reply reconciles it again.
  reconcileDisplay(reported_);
  if (!manager_ || isSessionDown(status())) return;
  TunnelAppMessage message;
  message.snapshot = true;
  auto manager = manager_;
  Bytes data = toBytes(message.encode());
  QPointer<TunnelController> self(this);
  app::spawn([self, manager, data](app::CancelToken) -> QCoro::Task<> {
    auto reply = co_await manager->sendMessage(data);
    if (self && reply.ok()) self->applySnapshotReply(reply.value());
  });
}

// An empty or unreadable reply leaves the last report in place.
void TunnelController::applySnapshotReply(const std::optional<Bytes>& reply) {
  if (!reply) return;
  auto decoded = TunnelSnapshot::decode(*reply);
  if (!decoded) return;
  reported_ = *decoded;
  reconcileDisplay(reported_);
  handleFailedReport();
}

void TunnelController::reconcileDisplay(const TunnelSnapshot& report) {
  const auto status = systemStatus();
  trackConnecting(status == SystemVPNStatus::connecting);
  auto result = TunnelDisplay::reconcile(report, status, startedAt_, relayId.get(),
                                         connectingSince_, clock_.now());
  // A stale report is replaced by what is shown, so later passes do not start from it again. Both
  // callers pass reported_ itself, so this also changes report, which must not be read after this
  // line.
  if (result.reportedIsStale) reported_ = result.shown;
  // Assigned only when different, so the observers do not run on each refresh.
  if (!(result.shown == snapshot.get())) snapshot = result.shown;
}

// connectingSince_ marks the start of one unbroken connecting stretch: repeated calls leave it
// alone, and leaving the state clears it. One check after stallRecheckAfter refreshes the display,
// as no signal may arrive while the connection hangs.
void TunnelController::trackConnecting(bool connecting) {
  if (!connecting) {
    connectingSince_.reset();
    if (stallCheck_) stallCheck_->cancel();
    stallCheck_.reset();
    return;
  }
  if (connectingSince_) return;
  connectingSince_ = clock_.now();
  QPointer<TunnelController> self(this);
  app::AppClock* clock = &clock_;
  stallCheck_ = app::spawn([self, clock](app::CancelToken token) -> QCoro::Task<> {
    co_await clock->sleep(stallRecheckAfter);
    if (token.cancelled() || !self) co_return;
    self->refresh();
  });
}

// Turns on-demand off after a failure that retrying would not cure, so the system does not keep
// starting the tunnel. Repeated calls do little harm, because setOnDemand saves nothing once it is
// off.
void TunnelController::handleFailedReport() {
  // A confirmed connection ends the start attempt, so a failure later in the session does not
  // count as a recent start.
  if (snapshot.get().phase == TunnelSnapshot::Phase::connected) startedAt_.reset();
  if (reported_.phase != TunnelSnapshot::Phase::failed || !manager_) return;
  const auto status = manager_->status();
  if (status == ne::Status::connected || status == ne::Status::reasserting) return;
  // The later of the two start times decides. With startedAt_ at 100 and a user start at 105, a
  // report from 103 belongs to the earlier attempt and is ignored.
  std::optional<Date> latest = startedAt_;
  if (auto user = VESKARShared::userStartAt(); user && (!latest || *user > *latest)) latest = user;
  if (latest && reported_.updatedAt < *latest) return;  // the report predates that start
  const Date now = clock_.now();
  // The lower bound rejects a start that lies in the future, as happens when the clock was set
  // back.
  const bool recentStart =
      startedAt_ && now - *startedAt_ >= 0 && now - *startedAt_ < recentStartWindow;
  const bool endingCode = reported_.detail && contains(reconnectEndingCodes(), *reported_.detail);
  if (!recentStart && !VESKARShared::startRefused() && !endingCode) return;
  QPointer<TunnelController> self(this);
  app::spawn([self](app::CancelToken) -> QCoro::Task<> {
    if (!self) co_return;
    auto change = [self]() -> QCoro::Task<> {
      if (self) co_await self->setOnDemand(false);
    };
    co_await self->queueProfileChange(std::nullopt, change);
  });
}

// --- secrets delivery ---

void TunnelController::startSecretsDelivery() {
  if (secrets) {
    QPointer<TunnelController> self(this);
    secrets->onChange = [self](bool tokensDropped) {
      if (self) self->secretsChanged(tokensDropped);
    };
  }
  const bool held =
      app::AppDefaults::standard().boolean(app::AppDefaults::secretsHeldByExtensionKey);
  // Begins with the held flag that applySecretsReceipt stored in an earlier run, so the outbox
  // knows whether the extension still holds secrets.
  secretsOutbox_ = TunnelSecretsOutbox(held);
  deliverSecrets();
}

void TunnelController::secretsChanged(bool tokensDropped) {
  secretsOutbox_.changed(tokensDropped);
  deliverSecrets();
}

void TunnelController::deliverSecrets() {
  // Each call cancels the waiting attempt and begins the delay anew, so several changes in quick
  // succession lead to one delivery with the latest secrets.
  if (secretsDelivery_) secretsDelivery_->cancel();
  QPointer<TunnelController> self(this);
  app::AppClock* clock = &clock_;
  secretsDelivery_ = app::spawn([self, clock](app::CancelToken token) -> QCoro::Task<> {
    co_await clock->sleep(secretsDeliveryDelay);
    if (token.cancelled() || !self) co_return;
    co_await self->attemptSecretsDelivery();
  });
}

// Reads the secrets at the time of sending and lets the outbox choose the route. For none and
// nextStart nothing is sent here; startOptions adds the secrets to a later start.
QCoro::Task<> TunnelController::attemptSecretsDelivery() {
  if (disconnecting.get() || !secrets) co_return;
  auto [device, credential] = secrets->readSecrets();
  auto update = secretsOutbox_.update(device, credential);
  if (!update) co_return;
  const auto route = secretsOutbox_.route(update->isClear(), sessionRunning(), managerIsStored_);
  switch (route) {
    case TunnelSecretsOutbox::Route::none:
    case TunnelSecretsOutbox::Route::nextStart:
      co_return;
    case TunnelSecretsOutbox::Route::notOurs:
      secretsOutbox_.skipClear(*update);
      co_return;
    case TunnelSecretsOutbox::Route::message: {
      TunnelAppMessage message;
      message.secrets = *update;
      auto manager = manager_;
      QPointer<TunnelController> self(this);
      // Kept as it was sent, because the secrets may change while the reply is awaited and the
      // receipt must be matched to this update.
      const TunnelSecretsUpdate sent = *update;
      auto reply = co_await manager->sendMessage(toBytes(message.encode()));
      if (!reply.ok()) {
        tunnelLog().info("secrets: tunnel not reachable, next start brings them");
        co_return;
      }
      tunnelLog().info("secrets: sent to the running tunnel");
      if (!self || !reply.value()) co_return;
      if (auto receipt = TunnelSecretsReceipt::decode(*reply.value())) {
        self->applySecretsReceipt(*receipt, sent);
      }
      co_return;
    }
    case TunnelSecretsOutbox::Route::clearStart: {
      // One clearing start per generation: with generation 4 already tried, 4 is skipped and 5
      // goes ahead.
      if (clearStartTried_ >= update->generation) co_return;
      auto json = update->encoded();
      if (!json) co_return;
      const TunnelSecretsUpdate clearing = *update;
      const Bytes bytes = *json;
      auto change = [this, clearing, bytes]() -> QCoro::Task<> {
        co_await clearOnlyStart(clearing, bytes);
      };
      co_await queueProfileChange(std::nullopt, change);
      co_return;
    }
  }
}

void TunnelController::applySecretsReceipt(const TunnelSecretsReceipt& receipt,
                                           const TunnelSecretsUpdate& update) {
  secretsOutbox_.didDeliver(update, receipt);
  // Stored for the next launch, where startSecretsDelivery reads it.
  app::AppDefaults::standard().set(app::AppDefaults::secretsHeldByExtensionKey,
                                   Value(secretsOutbox_.heldByExtension));
  if (!receipt.stored) tunnelLog().info("secrets: the tunnel could not store them");
}

QCoro::Task<> TunnelController::clearOnlyStart(TunnelSecretsUpdate update, Bytes json) {
  // Everything is tested again, because a connect or disconnect may have come first in the queue.
  // A start is sent only if the session is still down.
  if (!manager_ || disconnecting.get()) co_return;
  if (!isSessionDown(status())) co_return;
  // Set before the start, so a refused one is not repeated for the same generation.
  clearStartTried_ = update.generation;
  ValueDictionary options;
  options[TunnelSecretsUpdate::optionKey] = Value(json);
  auto manager = manager_;
  auto failed = co_await manager->start(options);
  tunnelLog().info(failed ? "secrets: clear start refused, next start brings it"
                          : "secrets: clear-only start");
}

// --- kill-switch protection and restarts ---

void TunnelController::checkProtection() {
  if (!profileLoaded_ || !managerIsStored_ || !manager_) return;
  if (protectionCheck_ && !protectionCheck_->done()) return;
  const auto& protocol = manager_->profile.protocolConfiguration;
  if (!protocol) return;
  const auto status = manager_->status();
  const bool include = protocol->includeAllNetworks;
  const bool onDemand = manager_->profile.isOnDemandEnabled;
  // Two cases need work: a connected session without blocking though the kill switch is on, and a
  // profile that blocks while disconnected with on-demand off.
  const bool needed = (killSwitch.get() && !include && status == ne::Status::connected) ||
                      (include && status == ne::Status::disconnected && !onDemand);
  if (!needed) return;
  QPointer<TunnelController> self(this);
  protectionCheck_ = app::spawn([self](app::CancelToken) -> QCoro::Task<> {
    if (!self) co_return;
    co_await self->syncProtection(false);
    if (self) self->protectionCheck_.reset();
  });
}

// Reloads the profile, compares its blocking with what the kill switch asks for, and saves on a
// difference. restartAllowed is false for background checks, which therefore never interrupt a
// session.
QCoro::Task<> TunnelController::syncProtection(bool restartAllowed) {
  if (!manager_ || !managerIsStored_) co_return;
  auto reload = [this]() -> QCoro::Task<> { co_await reloadStoredProfile(); };
  co_await queueProfileChange(std::nullopt, reload);
  if (!manager_->profile.protocolConfiguration) co_return;
  const auto status = manager_->status();
  // An invalid status does not tell whether a session runs, so nothing is decided now and a later
  // check is scheduled.
  if (status == ne::Status::invalid) {
    scheduleProtectionRecheck();
    co_return;
  }
  const auto& protocol = *manager_->profile.protocolConfiguration;
  const bool onDemand = manager_->profile.isOnDemandEnabled;
  // Same condition as in saveProfileOnce for a save outside a connect, so the save below writes
  // the value wanted here. Local exclusion is compared only when blocking is wanted.
  const bool wanted = killSwitch.get() && (onDemand || isSessionActive(status));
  if (protocol.includeAllNetworks == wanted &&
      (!wanted || protocol.excludeLocalNetworks == excludeLocalNetworks.get())) {
    co_return;
  }
  // Worked out before the save changes the profile. In this case there is no session, so no
  // restart follows.
  const bool writeOff =
      protocol.includeAllNetworks && status == ne::Status::disconnected && !onDemand;
  if (writeOff) tunnelLog().info("profile: blocking with no session, writing it off");
  auto saved = std::make_shared<bool>(false);
  auto save = [this, saved]() -> QCoro::Task<> {
    auto failed = co_await saveProfile(false);
    if (failed) {
      TunnelProfiles::logProfileNotSaved("protection", *failed);
    } else {
      *saved = true;
    }
  };
  co_await queueProfileChange(std::nullopt, save);
  if (*saved && restartAllowed && !writeOff) co_await restartIfActive();
}

void TunnelController::scheduleProtectionRecheck() {
  if (protectionRecheck_) return;
  QPointer<TunnelController> self(this);
  app::AppClock* clock = &clock_;
  protectionRecheck_ = app::spawn([self, clock](app::CancelToken) -> QCoro::Task<> {
    co_await clock->sleep(protectionRecheckAfter);
    if (!self) co_return;
    // Cleared before the check, so that a check which meets an invalid status again can schedule
    // the next one.
    self->protectionRecheck_.reset();
    self->checkProtection();
  });
}

// With no active session there is nothing to restart, and that counts as success.
QCoro::Task<bool> TunnelController::restartIfActive() {
  if (!manager_ || !isSessionActive(status())) co_return true;
  auto result = std::make_shared<bool>(true);
  auto change = [this, result]() -> QCoro::Task<> { co_await restartTunnel(result); };
  co_await queueProfileChange(std::nullopt, change);
  co_return *result;
}

// Must run inside a queued change, as it saves the profile directly. It stops the session, waits
// at most disconnectWait seconds, updates the profile and starts again with current options.
QCoro::Task<> TunnelController::restartTunnel(std::shared_ptr<bool> result) {
  if (!manager_) co_return;
  auto manager = manager_;
  if (manager->status() != ne::Status::disconnected) {
    VESKARShared::noteAppStop();
    manager->stop();
    co_await TunnelProfiles::waitForDisconnect(clock_, *manager);
  }
  // If the session is still up after the wait, no start is sent on top of it.
  if (!isSessionDown(manager->status())) co_return;
  co_await prepareProfileForStart();
  auto failed = co_await manager->start(startOptions());
  if (!failed) {
    startedAt_ = clock_.now();
  } else {
    lastError = errorMessage(*failed);
    *result = false;
  }
}

QCoro::Task<> TunnelController::prepareProfileForStart() {
  if (!manager_ || !managerIsStored_) co_return;
  auto reloaded = co_await reloadStoredProfile();
  if (reloaded) co_return;
  const auto& protocol = manager_->profile.protocolConfiguration;
  if (!protocol) co_return;
  // With the kill switch on, the profile must block and have the right local exclusion; with it
  // off, it must not block.
  const bool needed = killSwitch.get()
                          ? (!protocol->includeAllNetworks ||
                             protocol->excludeLocalNetworks != excludeLocalNetworks.get())
                          : protocol->includeAllNetworks;
  if (!needed) co_return;
  // The session is down at this point, so without sessionExpected a profile with on-demand off
  // would be saved without blocking. A failed save is only logged, and the start goes ahead.
  auto failed = co_await saveProfile(false, true);
  if (failed) TunnelProfiles::logProfileNotSaved("before start", *failed);
}

// Finishes a restart that an earlier run did not complete. If no session is active, the mark is
// dropped, because the next start reads the current settings anyway.
QCoro::Task<> TunnelController::applyPendingRestart() {
  if (!VESKARShared::restartPending()) co_return;
  if (manager_ && isSessionActive(status())) {
    const bool restarted = co_await restartIfActive();
    if (restarted) VESKARShared::setRestartPending(false);
    co_return;
  }
  VESKARShared::setRestartPending(false);
}

}  // namespace veskar
