// The settings screen's decisions: when turning the kill switch on asks first, and the version
// text of the About rows.
#pragma once

#include <optional>
#include <string>

namespace veskar::settings_rules {

// Turning the kill switch on asks once, until the user answered the offer or chose a value.
bool killSwitchNeedsConfirmation(bool newValue, bool offered, bool chosen);

// The short and build versions between directional isolates, so that they read left to right in
// any language; a missing part shows as an en dash.
std::string versionText(const std::optional<std::string>& shortVersion,
                        const std::optional<std::string>& buildVersion);

}  // namespace veskar::settings_rules
