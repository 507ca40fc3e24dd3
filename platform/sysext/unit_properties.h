// What systemd reports of the service's unit, and how that reads as the installed copies a
// properties request lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sysext/sysext_backend.h"

namespace veskar::sysext {

struct UnitProperties {
  std::string loadState;      // "loaded", "not-found", "masked", "error", ...
  std::string activeState;    // "active", "reloading", "inactive", "failed", "activating", ...
  std::string unitFileState;  // "enabled", "disabled", "static", "masked", ...
  // Where the unit file was loaded from ("" when none).
  std::string fragmentPath;
  // The running service's build as it says in its hello; nothing when it does not answer.
  std::optional<Version> running;
  bool operator==(const UnitProperties&) const = default;
};

// A running unit is an enabled copy; a masked one is present but refused; one whose file is gone
// while it still runs is being uninstalled. An installed unit that does not run is not listed:
// activation (enable and start) brings it up without asking the user anything new.
std::vector<ExtensionProperties> extension_properties(const UnitProperties& unit);

bool is_masked(const UnitProperties& unit);
bool is_running(const UnitProperties& unit);

}  // namespace veskar::sysext
