// The program's information values (what a bundle's information property list holds): build-time
// values (CMake cache values, see platform/CMakeLists.txt), replaced key by key by overrides the
// program loads at start (the daemon from a root-owned file, the application from the machine's
// and the user's configuration files, only for the keys each may set; tests directly).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace veskar::info {

std::optional<Value> value(std::string_view key);
// The value of `key` when it is a string.
std::optional<std::string> string_value(std::string_view key);
void set_values(ValueDictionary overrides);
// Loads overrides from a JSON dictionary file that root owns and nobody else may write; false
// (and nothing loaded) otherwise.
bool load_file(const std::filesystem::path& path);

struct FileLoad {
  bool loaded = false;
  // Why not, when not loaded and the file exists.
  std::string problem;
  // Keys of the file that it may not set, left out.
  std::vector<std::string> ignored;
};
enum class FileOwner { root, anyone };
// Loads from a JSON dictionary file only the values of `keys`. With FileOwner::root the file must
// be root's, writable by nobody else and not a link.
FileLoad load_file(const std::filesystem::path& path,
                   const std::set<std::string, std::less<>>& keys, FileOwner owner);

}  // namespace veskar::info
