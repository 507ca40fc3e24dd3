// The install step's own folder (/var/lib/veskar/updates): root's, 0700, never a link, in a
// parent only root can write. It holds the feed serial the step has seen and, while the step
// runs, the copy of the package it verifies and installs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/safe_dir.h"

namespace veskar::update_step {

// Opens the folder, creating it (0700) when missing; refused when it or its parent could be
// changed by anyone but the running user (root).
Result<SafeDir, std::string> open_step_folder(const std::filesystem::path& dir);

// A fresh folder inside the step's folder, removed with what it holds when this goes away.
class WorkFolder {
 public:
  static Result<WorkFolder, std::string> create(const SafeDir& parent);
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The replay floor: the highest feed serial the step has accepted, kept in the step's folder.
namespace replay_floor {

std::optional<std::uint64_t> read(const SafeDir& folder);
bool write(const SafeDir& folder, std::uint64_t serial);

}  // namespace replay_floor
}  // namespace veskar::update_step
