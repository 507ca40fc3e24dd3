// The once-per-launch replacement decision.
#include "app/system/system_extension_upgrade.h"

namespace veskar::SystemExtensionUpgrade {

// Stops at the first enabled copy that differs: 7 / 1.1.0 against a packaged 7 / 1.2.0 gives true,
// an empty list false.
bool isNeeded(const std::vector<Version>& enabled, const std::optional<Version>& embedded) {
  if (!embedded) return false;
  for (const auto& version : enabled) {
    if (version.build != embedded->build || version.shortVersion != embedded->shortVersion) {
      return true;
    }
  }
  return false;
}

}  // namespace veskar::SystemExtensionUpgrade
