// Unit properties read as installed copies.
#include "platform/sysext/unit_properties.h"

namespace veskar::sysext {

// Sorts a unit's systemd states into masked, running or neither, and turns them into a list of at
// most one copy. The order of the tests in extension_properties decides the units that fit several
// cases.
bool is_masked(const UnitProperties& unit) {
  return unit.loadState == "masked" || unit.unitFileState == "masked" ||
         unit.unitFileState == "masked-runtime";
}

bool is_running(const UnitProperties& unit) {
  return unit.activeState == "active" || unit.activeState == "reloading" ||
         unit.activeState == "activating";
}

std::vector<ExtensionProperties> extension_properties(const UnitProperties& unit) {
  // Tested first, so a masked unit that still runs is listed as a default copy, without its
  // version.
  if (is_masked(unit)) return {ExtensionProperties{}};
  if (unit.loadState != "loaded") {
    if (!is_running(unit)) return {};
    ExtensionProperties leaving;
    leaving.version = unit.running;
    leaving.uninstalling = true;
    return {leaving};
  }
  // Loaded but stopped, for example "inactive" or "failed", gives an empty list.
  if (!is_running(unit)) return {};
  ExtensionProperties running;
  running.version = unit.running;
  running.enabled = true;
  return {running};
}

}  // namespace veskar::sysext
