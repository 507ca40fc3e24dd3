// The program's information values (what a bundle's information property list holds): build-time
// defaults, replaced key by key by overrides the program loads at start (the daemon from a
// root-owned file, the application from its settings, tests directly).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace veskar::info {

std::optional<Value> value(std::string_view key);
// The value of `key` when it is a string.
std::optional<std::string> string_value(std::string_view key);
void set_values(ValueDictionary overrides);
// Loads overrides from a JSON dictionary file that root owns and nobody else may write; false
// (and nothing loaded) otherwise.
bool load_file(const std::filesystem::path& path);

}  // namespace veskar::info
