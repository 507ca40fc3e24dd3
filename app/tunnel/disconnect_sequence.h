// Turning the VPN off in order: withdraw on-demand, stop, wait until down, and only when that
// did not work disable the profile; every step bounded in time. The caller supplies the actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/runtime/app_clock.h"
#include "app/tunnel/tunnel_manager.h"
#include "platform/ne/error.h"

namespace veskar {

namespace DisconnectSequence {

// Seconds one step may take.
inline constexpr double defaultStepLimit = 6;

struct Actions {
  std::function<QCoro::Task<bool>()> withdrawOnDemand;
  std::function<QCoro::Task<bool>()> withdrawOnDemandDirectly;
  std::function<QCoro::Task<>()> stop;
  std::function<QCoro::Task<bool>()> waitUntilDown;
  std::function<QCoro::Task<bool>()> disableProfile;
  std::function<QCoro::Task<bool>()> newerStart;
  std::function<void(const std::string&)> log;
};

struct Outcome {
  bool down = false;
  bool onDemandOff = false;
  bool profileDisabled = false;
  bool operator==(const Outcome&) const = default;
};

QCoro::Task<Outcome> run(app::AppClock& clock, Actions actions,
                         double stepLimit = defaultStepLimit);

}  // namespace DisconnectSequence

// Profile routines shared by the tunnel controller and the toggle command.
namespace TunnelProfiles {

// How long a wait for the session to go down lasts at most.
inline constexpr double disconnectWait = 5;

// The application's profile, freshly loaded: the first for the tunnel's bundle identifier, else
// the first of the list (the service lists only this user's profiles); nothing when none.
QCoro::Task<Result<std::shared_ptr<TunnelManager>, ne::Error>> loadTunnelManager(
    TunnelService& service);
// On-demand off (and includeAllNetworks off when no session runs; the profile disabled when
// asked) on a fresh copy; true when nothing had to change or the save worked.
QCoro::Task<bool> turnOnDemandOff(TunnelService& service, bool disable);
// True once the session is disconnected or invalid; false after `disconnectWait` seconds.
QCoro::Task<bool> waitForDisconnect(app::AppClock& clock, TunnelManager& manager);
// "profile: <label> not saved (<domain> <code>)".
void logProfileNotSaved(const std::string& label, const ne::Error& error);

}  // namespace TunnelProfiles

}  // namespace veskar
