// The private download cache of updates: a folder only the user can enter, and new files under
// random names that no other process can have placed or linked there first.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::app {

struct CachedFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

namespace update_cache {

// The folder, created 0700 when missing; refused when it is a link, not ours or open to others.
Result<std::filesystem::path, std::string> prepare(const std::filesystem::path& dir);
// A new file (0600, O_EXCL) under a random name ending in `suffix` inside a prepared folder.
Result<CachedFile, std::string> create(const std::filesystem::path& dir, const std::string& suffix);

}  // namespace update_cache
}  // namespace veskar::app
