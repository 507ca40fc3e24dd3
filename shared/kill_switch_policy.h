// The application's kill-switch rules: offer, confirmation, the notice after an update, how the
// profile's include-all-networks flag follows the setting, and when to write the profile or stop.
#pragma once

#include <optional>
#include <string>

#include "shared/system_vpn_status.h"

namespace veskar::KillSwitchPolicy {

// A status is absent when there is no VPN session to ask.
using Status = std::optional<SystemVPNStatus>;

inline constexpr bool initialValue = false;

bool sessionRunning(Status status);
bool offerDue(bool killSwitch, bool alreadyOffered, bool chosenByUser, bool connected);
bool confirmBeforeEnabling(bool alreadyOffered, bool chosenByUser);
bool updateNoticeDue(const std::optional<std::string>& previousBuild,
                     const std::string& currentBuild, bool killSwitch, bool onDemandOn,
                     bool stoppedForUpdate);
bool restartOnForeground(bool pending, bool sessionRunning);
bool profileIncludesAllNetworks(bool killSwitch, bool connecting, Status status, bool onDemandOn);
bool blockingStranded(bool profileIncludesAllNetworks, Status status, bool onDemandOn);
bool stopNeeded(Status status);
// Absent: leave the profile's flag as it is.
std::optional<bool> includeAllNetworksWithOnDemand(bool onDemand, bool killSwitch, Status status);
bool profileNeedsWriteBeforeStart(bool profileIncludesAllNetworks,
                                  bool profileExcludesLocalNetworks, bool killSwitch,
                                  bool excludeLocalNetworks);
bool runningSessionNeedsProfile(bool profileIncludesAllNetworks, bool killSwitch, Status status);

}  // namespace veskar::KillSwitchPolicy
