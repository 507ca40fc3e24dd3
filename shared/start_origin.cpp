// Reading the start origin from start options.
#include "shared/start_origin.h"

namespace veskar::StartOriginRule {

// The comparison is exact, so "App" gives nullopt, which the caller can tell apart from a genuine
// "system".
std::optional<StartOrigin> fromRawValue(std::string_view raw) {
  if (raw == "app") return StartOrigin::app;
  if (raw == "control") return StartOrigin::control;
  if (raw == "system") return StartOrigin::system;
  return std::nullopt;
}

std::string_view rawValue(StartOrigin origin) {
  switch (origin) {
    case StartOrigin::app:
      return "app";
    case StartOrigin::control:
      return "control";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case StartOrigin::system:
      break;
  }
  return "system";
}

StartOrigin of(const std::optional<ValueDictionary>& options) {
  if (!options) return StartOrigin::system;
  auto it = options->find(optionKey);
  // The end check must come first, because it->second may not be touched on an end iterator.
  if (it == options->end() || !it->second.asString()) return StartOrigin::system;
  return fromRawValue(*it->second.asString()).value_or(StartOrigin::system);
}

}  // namespace veskar::StartOriginRule
