// "Toggle VESKAR": sets the VPN on or off from outside the application's window (the
// `veskar toggle --connected=true|false` command). It loads the profile itself, reads the shared
// settings, and never touches the tunnel controller.
#pragma once

#include <optional>

#include <QCoro/QCoroTask>

#include "app/runtime/app_clock.h"
#include "app/tunnel/tunnel_service.h"

namespace veskar::ToggleVPNIntent {

inline constexpr const char* title = "Toggle VESKAR";
inline constexpr const char* parameterTitle = "Connected";

// Nothing when done (also when there was nothing to do); the service's error otherwise.
QCoro::Task<std::optional<ne::Error>> perform(TunnelService& service, app::AppClock& clock,
                                              bool connected);
// After the off path: a profile left blocking with no session and on-demand off is written off.
QCoro::Task<bool> relaxBlocking(TunnelService& service);

}  // namespace veskar::ToggleVPNIntent
