// Who started a session, as carried in the start options.
#pragma once

#include <optional>
#include <string_view>

#include "platform/value.h"

namespace veskar {

enum class StartOrigin { app, control, system };

namespace StartOriginRule {
// Start-option key under which the application puts the origin's raw value.
inline constexpr const char* optionKey = "veskar.startedBy";

std::optional<StartOrigin> fromRawValue(std::string_view raw);  // exact, case-sensitive
std::string_view rawValue(StartOrigin origin);
// The origin named by the start options; anything missing or unknown is a system start.
StartOrigin of(const std::optional<ValueDictionary>& options);
constexpr bool isUser(StartOrigin origin) {
  return origin != StartOrigin::system;
}
}  // namespace StartOriginRule

}  // namespace veskar
