// Whether the running tunnel service must be replaced by the packaged build: once per launch,
// when any enabled copy differs from it in either version text.
#pragma once

#include <optional>
#include <vector>

#include "platform/sysext/sysext_backend.h"

namespace veskar::SystemExtensionUpgrade {

using Version = sysext::Version;

// False without a packaged version; otherwise true as soon as one enabled copy differs from it
// in build or short version (exact text).
bool isNeeded(const std::vector<Version>& enabled, const std::optional<Version>& embedded);

}  // namespace veskar::SystemExtensionUpgrade
