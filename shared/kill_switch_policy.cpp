// Kill-switch rules.
#include "shared/kill_switch_policy.h"

namespace veskar::KillSwitchPolicy {

bool sessionRunning(Status status) {
  return status == SystemVPNStatus::connecting || status == SystemVPNStatus::connected ||
         status == SystemVPNStatus::reasserting;
}

bool offerDue(bool killSwitch, bool alreadyOffered, bool chosenByUser, bool connected) {
  return connected && !killSwitch && !alreadyOffered && !chosenByUser;
}

bool confirmBeforeEnabling(bool alreadyOffered, bool chosenByUser) {
  return !alreadyOffered && !chosenByUser;
}

bool updateNoticeDue(const std::optional<std::string>& previousBuild,
                     const std::string& currentBuild, bool killSwitch, bool onDemandOn,
                     bool stoppedForUpdate) {
  if (!previousBuild || *previousBuild == currentBuild) return false;
  return stoppedForUpdate || (killSwitch && onDemandOn);
}

bool restartOnForeground(bool pending, bool running) {
  return pending && running;
}

bool profileIncludesAllNetworks(bool killSwitch, bool connecting, Status status, bool onDemandOn) {
  return killSwitch && (connecting || onDemandOn || sessionRunning(status));
}

bool blockingStranded(bool includesAll, Status status, bool onDemandOn) {
  return includesAll && status == SystemVPNStatus::disconnected && !onDemandOn;
}

bool stopNeeded(Status status) {
  return status != SystemVPNStatus::disconnected;
}

std::optional<bool> includeAllNetworksWithOnDemand(bool onDemand, bool killSwitch, Status status) {
  if (sessionRunning(status)) return std::nullopt;
  return onDemand && killSwitch;
}

bool profileNeedsWriteBeforeStart(bool includesAll, bool excludesLocal, bool killSwitch,
                                  bool excludeLocalNetworks) {
  if (killSwitch) return !includesAll || excludesLocal != excludeLocalNetworks;
  return includesAll;
}

bool runningSessionNeedsProfile(bool includesAll, bool killSwitch, Status status) {
  return killSwitch && !includesAll && status == SystemVPNStatus::connected;
}

}  // namespace veskar::KillSwitchPolicy
