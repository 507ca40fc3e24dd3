// The disconnect sequence and the profile routines it is built from.
#include "app/tunnel/disconnect_sequence.h"

#include <cmath>

#include "app/tunnel/tunnel_log.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace DisconnectSequence {

namespace {

// One bounded step: the action's value, or nothing when the limit passed first.
QCoro::Task<std::optional<bool>> timedStep(app::AppClock& clock, const Actions& actions,
                                           const std::string& label, double limit,
                                           std::function<QCoro::Task<bool>()> action) {
  // Three results are possible: true, false when the action finished without success, and empty
  // when time ran out. The log says "done" for both of the first two.
  const Date began = clock.now();
  auto value = co_await app::withTimeLimit<bool>(clock, limit, std::move(action));
  // Clock differences are in seconds, so 1.2345 s is logged as 1234 ms.
  const auto ms = static_cast<long long>(std::floor((clock.now() - began) * 1000.0));
  actions.log("disconnect: " + label + (value ? " done" : " timed out") + " in " +
              std::to_string(ms) + " ms");
  co_return value;
}

QCoro::Task<std::optional<bool>> timedStop(app::AppClock& clock, const Actions& actions,
                                           const std::string& label, double limit) {
  // Copied out of actions so that the closure owns what it calls.
  auto stop = actions.stop;
  auto action = [stop]() -> QCoro::Task<bool> {
    co_await stop();
    // stop() has no result of its own. The true only tells a finished stop from one that ran out
    // of time.
    co_return true;
  };
  co_return co_await timedStep(clock, actions, label, limit, action);
}

bool yes(const std::optional<bool>& value) {
  // A step that timed out counts as not done.
  return value.value_or(false);
}

const char* sessionWord(bool down) {
  return down ? "down" : "still up";
}

}  // namespace

// On-demand goes off first, because a profile with it on can bring the session back after a stop.
// What follows depends on whether that worked. The longest path has seven timed steps: two tries
// at on-demand, stop, wait, disable, stop again and wait again, so a stepLimit of 2 s allows about
// 14 s for them.
QCoro::Task<Outcome> run(app::AppClock& clock, Actions actions, double stepLimit) {
  auto first =
      co_await timedStep(clock, actions, "on-demand off", stepLimit, actions.withdrawOnDemand);
  bool onDemandOff = yes(first);
  if (onDemandOff) {
    actions.log("disconnect: on-demand off");
  } else {
    // The second try runs after a false as well as after a timeout.
    auto direct = co_await timedStep(clock, actions, "on-demand off, fresh profile", stepLimit,
                                     actions.withdrawOnDemandDirectly);
    onDemandOff = yes(direct);
    actions.log(std::string("disconnect: on-demand ") + (onDemandOff ? "off" : "still on"));
  }

  auto disableUnlessNewer = [&]() -> QCoro::Task<bool> {
    // Asked right before the profile is disabled, since disabling it would break a connection the
    // user requested after this disconnect began. A skipped disable returns false, as a failed one
    // does.
    const bool newer = co_await actions.newerStart();
    if (newer) {
      actions.log("disconnect: disable skipped, a newer start was asked for");
      co_return false;
    }
    auto disabled =
        co_await timedStep(clock, actions, "disable profile", stepLimit, actions.disableProfile);
    co_return yes(disabled);
  };

  if (onDemandOff) {
    // The result of stop is not looked at: whether the session is down is settled by the wait that
    // follows.
    co_await timedStop(clock, actions, "stop", stepLimit);
    auto down =
        co_await timedStep(clock, actions, "wait for down", stepLimit, actions.waitUntilDown);
    // The usual end. The profile stays enabled, and the later, harsher steps are not needed.
    if (yes(down)) co_return Outcome{true, true, false};
    const bool disabled = co_await disableUnlessNewer();
    co_await timedStop(clock, actions, "stop again", stepLimit);
    auto downAgain =
        co_await timedStep(clock, actions, "wait for down again", stepLimit, actions.waitUntilDown);
    actions.log(std::string("disconnect: session ") + sessionWord(yes(downAgain)) + ", profile " +
                (disabled ? "disabled" : "not disabled"));
    co_return Outcome{yes(downAgain), true, disabled};
  }

  // With on-demand still on the order is turned round: the profile is disabled before the stop, so
  // that its rule cannot start the session again.
  const bool disabled = co_await disableUnlessNewer();
  co_await timedStop(clock, actions, "stop", stepLimit);
  auto down = co_await timedStep(clock, actions, "wait for down", stepLimit, actions.waitUntilDown);
  actions.log(std::string("disconnect: session ") + sessionWord(yes(down)) + ", profile " +
              (disabled ? "disabled" : "not disabled"));
  // The second value is the result of disabling here, because on-demand has no effect on a
  // disabled profile.
  co_return Outcome{yes(down), disabled, disabled};
}

}  // namespace DisconnectSequence

namespace TunnelProfiles {

QCoro::Task<Result<std::shared_ptr<TunnelManager>, ne::Error>> loadTunnelManager(
    TunnelService& service) {
  using Loaded = Result<std::shared_ptr<TunnelManager>, ne::Error>;
  auto profiles = co_await service.loadProfiles();
  if (!profiles) co_return Loaded(err(profiles.error()));
  const auto& list = profiles.value();
  // Having no profile is a success with a null pointer, so callers must test the pointer as well
  // as the result.
  if (list.empty()) co_return Loaded(std::shared_ptr<TunnelManager>());
  // The first profile is the fallback when none carries the tunnel's bundle identifier. chosen
  // points into profiles, which has to stay alive until the manager is made.
  const ne::Profile* chosen = &list.front();
  for (const auto& profile : list) {
    if (profile.protocolConfiguration &&
        profile.protocolConfiguration->providerBundleIdentifier == VESKARShared::tunnelBundleId()) {
      chosen = &profile;
      break;
    }
  }
  co_return Loaded(std::make_shared<TunnelManager>(service, *chosen));
}

QCoro::Task<bool> turnOnDemandOff(TunnelService& service, bool disable) {
  auto loaded = co_await loadTunnelManager(service);
  if (!loaded) {
    logProfileNotSaved("on-demand off", loaded.error());
    co_return false;
  }
  auto manager = loaded.value();
  // Without a profile there is no on-demand rule to switch off, so this counts as done.
  if (!manager) co_return true;
  ne::Profile& profile = manager->profile;
  const bool running = isSessionActive(manager->status());
  // While a session is active, includeAllNetworks is left as it is, so the running tunnel keeps
  // its protection.
  const bool mayChangeProtection = !running && profile.protocolConfiguration.has_value();
  const bool needed = profile.isOnDemandEnabled ||
                      (mayChangeProtection && profile.protocolConfiguration->includeAllNetworks) ||
                      (disable && profile.isEnabled);
  // Avoids a save that changes nothing. An active session with on-demand off and
  // includeAllNetworks on ends here with true if disable is false.
  if (!needed) co_return true;
  profile.isOnDemandEnabled = false;
  if (mayChangeProtection) profile.protocolConfiguration->includeAllNetworks = false;
  if (disable) profile.isEnabled = false;
  // The edits above touch only the manager's copy until this call. An empty result means the save
  // worked.
  auto failed = co_await manager->saveToPreferences();
  if (failed) {
    logProfileNotSaved("on-demand off", *failed);
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> waitForDisconnect(app::AppClock& clock, TunnelManager& manager) {
  // Needed before the wait: a session that is already down may send no further signal.
  if (isSessionDown(manager.status())) co_return true;
  app::Completion down;
  TunnelManager* watched = &manager;
  // There is no suspension between the check above and this connection, so no main-thread status
  // change can slip in between.
  auto connection = QObject::connect(&manager.service(), &TunnelService::statusChanged,
                                     [watched, down](const QString&) {
                                       // The signal's identifier is ignored. A change of another
                                       // profile merely causes one more look at the watched
                                       // status.
                                       if (isSessionDown(watched->status())) down.finish();
                                     });
  auto wait = [down]() -> QCoro::Task<> { co_await down.wait(); };
  co_await app::withTimeLimit(clock, disconnectWait, wait);
  // The lambda holds a plain pointer to the manager, so the connection must be gone before this
  // function returns.
  QObject::disconnect(connection);
  // The status is read afresh, so a timeout and a finished wait are answered in the same way.
  co_return isSessionDown(manager.status());
}

void logProfileNotSaved(const std::string& label, const ne::Error& error) {
  tunnelLog().info("profile: " + label + " not saved (" + error.domain + " " +
                   std::to_string(error.code) + ")");
}

}  // namespace TunnelProfiles

}  // namespace veskar
