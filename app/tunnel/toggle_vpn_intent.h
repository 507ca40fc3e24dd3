// "Toggle VESKAR": sets the VPN on or off from outside the application's window (the
// `veskar toggle --connected=true|false` command). It loads the profile itself, reads the shared
// settings, and never touches the tunnel controller.
#pragma once

#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/runtime/app_clock.h"
#include "app/tunnel/tunnel_service.h"

namespace veskar::ToggleVPNIntent {

inline constexpr const char* title = "Toggle VESKAR";
inline constexpr const char* parameterTitle = "Connected";

// Why the on path started nothing although the service answered: the window has not yet made
// the profile, signed in or chosen a location.
enum class NotReady { none, signedOut, noLocation, noProfile };

struct Outcome {
  std::optional<ne::Error> error;  // the service's
  NotReady notReady = NotReady::none;
  bool done() const { return !error && notReady == NotReady::none; }
  bool operator==(const Outcome&) const = default;
};

// Done also when there was nothing to turn off.
QCoro::Task<Outcome> perform(TunnelService& service, app::AppClock& clock, bool connected);
// What the command prints when the outcome is not done: the user's text, never a code.
std::string failureText(const Outcome& outcome);
// After the off path: a profile left blocking with no session and on-demand off is written off.
QCoro::Task<bool> relaxBlocking(TunnelService& service);

}  // namespace veskar::ToggleVPNIntent
