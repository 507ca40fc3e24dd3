// The settings screen's decisions.
#include "app/settings_ui/settings_rules.h"

namespace veskar::settings_rules {

namespace {
constexpr char kMissing[] = "\u2013";       // en dash
constexpr char kIsolateOpen[] = "\u2066";   // left-to-right isolate
constexpr char kIsolateClose[] = "\u2069";  // pop directional isolate
}  // namespace

bool killSwitchNeedsConfirmation(bool newValue, bool offered, bool chosen) {
  return newValue && !offered && !chosen;
}

std::string versionText(const std::optional<std::string>& shortVersion,
                        const std::optional<std::string>& buildVersion) {
  return std::string(kIsolateOpen) + shortVersion.value_or(kMissing) + " (" +
         buildVersion.value_or(kMissing) + ")" + kIsolateClose;
}

}  // namespace veskar::settings_rules
