// The toggle command's on and off paths.
#include "app/tunnel/toggle_vpn_intent.h"

#include "app/tunnel/disconnect_sequence.h"
#include "app/tunnel/tunnel_error_text.h"
#include "app/tunnel/tunnel_log.h"
#include "shared/veskar_shared.h"

namespace veskar::ToggleVPNIntent {

namespace {

// Switches the VPN from a command, working on a profile loaded fresh from the service. perform
// loads it first, then either checks sign-in, location and profile before calling turnOn, or calls
// turnOff, which hands its actions to DisconnectSequence::run and finishes with relaxBlocking.
// turnOn saves and reloads the profile only when it is off, lacks on-demand or differs from the
// shared settings, and then starts the session. An optional error that holds a value means
// failure, so an empty one lets the next step run.
QCoro::Task<std::optional<ne::Error>> turnOn(std::shared_ptr<TunnelManager> manager) {
  const std::string relay = VESKARShared::relayId();
  VESKARShared::noteUserStart();
  const bool killSwitch = VESKARShared::killSwitch();
  const bool excludeLocal = VESKARShared::excludeLocalNetworks();

  ne::Profile& profile = manager->profile;
  auto& protocol = profile.protocolConfiguration;
  // Local exclusion counts only while includeAllNetworks and the kill switch are both on. With
  // both off, a different excludeLocalNetworks causes no save.
  const bool settingsDiffer = protocol && (protocol->includeAllNetworks != killSwitch ||
                                           (protocol->includeAllNetworks && killSwitch &&
                                            protocol->excludeLocalNetworks != excludeLocal));
  if (!profile.isEnabled || !profile.isOnDemandEnabled || settingsDiffer) {
    profile.isEnabled = true;
    profile.onDemandRules = {ne::OnDemandRule{}};
    profile.isOnDemandEnabled = true;
    if (protocol) {
      protocol->includeAllNetworks = killSwitch;
      protocol->excludeLocalNetworks = excludeLocal;
      protocol->providerConfiguration["relayId"] = Value(relay);
    }
    // Save, reload and start depend on each other in this order: if the save or the reload fails,
    // its error is returned and no start is sent.
    auto saved = co_await manager->saveToPreferences();
    if (saved) co_return saved;
    auto reloaded = co_await manager->loadFromPreferences();
    if (reloaded) co_return reloaded;
  }
  // The relay travels as a start option because the save above may have been skipped, and then the
  // stored relayId can still be an older one.
  ValueDictionary options;
  options["relayId"] = Value(relay);
  options["veskar.startedBy"] = Value("control");
  co_return co_await manager->start(options);
}

// Each action loads its own copy of the profile, so it works on what the earlier steps stored.
// relaxBlocking comes last because it acts only on a disconnected session with on-demand off,
// which is what the sequence aims for.
QCoro::Task<> turnOff(TunnelService& service, app::AppClock& clock) {
  const Date began = clock.now();
  TunnelService* svc = &service;
  app::AppClock* clk = &clock;
  DisconnectSequence::Actions actions;
  actions.withdrawOnDemand = [svc]() -> QCoro::Task<bool> {
    co_return co_await TunnelProfiles::turnOnDemandOff(*svc, false);
  };
  // This path has no profile queue, so the normal and the direct withdrawal are the same call.
  actions.withdrawOnDemandDirectly = actions.withdrawOnDemand;
  actions.stop = [svc]() -> QCoro::Task<> {
    auto loaded = co_await TunnelProfiles::loadTunnelManager(*svc);
    if (!loaded.ok() || !loaded.value()) co_return;
    auto manager = loaded.value();
    if (manager->status() == ne::Status::disconnected) co_return;
    // Noted only after the status check, so a stop that is not sent leaves no note behind.
    VESKARShared::noteAppStop();
    co_await svc->stopSession(manager->profile.identifier);
  };
  actions.waitUntilDown = [svc, clk]() -> QCoro::Task<bool> {
    auto loaded = co_await TunnelProfiles::loadTunnelManager(*svc);
    if (!loaded.ok() || !loaded.value()) co_return true;
    auto manager = loaded.value();
    co_return co_await TunnelProfiles::waitForDisconnect(*clk, *manager);
  };
  actions.disableProfile = [svc]() -> QCoro::Task<bool> {
    co_return co_await TunnelProfiles::turnOnDemandOff(*svc, true);
  };
  // With began at 100, a recorded user start at 103 gives true; one at 100, or none at all, gives
  // false.
  actions.newerStart = [began]() -> QCoro::Task<bool> {
    const Date userStart = VESKARShared::userStartAt().value_or(Date::distantPast());
    co_return userStart > began;
  };
  actions.log = [](const std::string&) {};
  co_await DisconnectSequence::run(clock, std::move(actions));
  co_await relaxBlocking(service);
}

}  // namespace

// Saves only when includeAllNetworks is on, the status is disconnected and on-demand is off.
// Otherwise, also with no profile, it returns true and writes nothing; false means the load or the
// save failed.
QCoro::Task<bool> relaxBlocking(TunnelService& service) {
  auto loaded = co_await TunnelProfiles::loadTunnelManager(service);
  if (!loaded.ok()) {
    TunnelProfiles::logProfileNotSaved("relax", loaded.error());
    co_return false;
  }
  auto manager = loaded.value();
  if (!manager || !manager->profile.protocolConfiguration) co_return true;
  auto& protocol = *manager->profile.protocolConfiguration;
  if (!protocol.includeAllNetworks || manager->status() != ne::Status::disconnected ||
      manager->profile.isOnDemandEnabled) {
    co_return true;
  }
  protocol.includeAllNetworks = false;
  auto failed = co_await manager->saveToPreferences();
  if (failed) {
    TunnelProfiles::logProfileNotSaved("relax", *failed);
    co_return false;
  }
  tunnelLog().info("profile: blocking with no session, writing it off");
  co_return true;
}

// A load error is returned before any other reason, in both directions. The checks for turning on
// run before turnOn, so an attempt that ends there records no user start.
QCoro::Task<Outcome> perform(TunnelService& service, app::AppClock& clock, bool connected) {
  auto loaded = co_await TunnelProfiles::loadTunnelManager(service);
  if (!loaded.ok()) co_return Outcome{loaded.error()};
  auto manager = loaded.value();
  if (!connected) {
    if (manager) co_await turnOff(service, clock);
    co_return Outcome{};
  }
  if (!VESKARShared::signedIn()) co_return Outcome{std::nullopt, NotReady::signedOut};
  if (VESKARShared::relayId().empty()) co_return Outcome{std::nullopt, NotReady::noLocation};
  if (!manager) co_return Outcome{std::nullopt, NotReady::noProfile};
  // Awaited on its own line: GCC 12 miscompiles a co_await inside a braced initialiser.
  auto error = co_await turnOn(manager);
  co_return Outcome{std::move(error)};
}

// The service's error wins over notReady, and a done outcome gives an empty string.
std::string failureText(const Outcome& outcome) {
  if (outcome.error) {
    // The command, unlike the window, never starts the service.
    if (outcome.error->domain == ne::kControlErrorDomain &&
        outcome.error->code == static_cast<std::int64_t>(ne::ControlErrorCode::unreachable)) {
      return "The VESKAR service isn\u2019t running. Open VESKAR to start it.";
    }
    return errorMessage(*outcome.error);
  }
  switch (outcome.notReady) {
    case NotReady::signedOut:
      return "You\u2019re not signed in. Open VESKAR and sign in first.";
    case NotReady::noLocation:
      return "No location is chosen. Open VESKAR and pick one first.";
    case NotReady::noProfile:
      return "VESKAR hasn\u2019t connected from its window yet. Open VESKAR and connect once.";
    case NotReady::none:
      break;
  }
  return {};
}

}  // namespace veskar::ToggleVPNIntent
