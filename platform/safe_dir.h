// File access inside a directory that other users may write to (the shared container) or that
// holds secrets: no open follows a symlink, new files are made with O_EXCL and renamed into place,
// and modes are set on the descriptor, not left to the umask.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace veskar {

class SafeDir {
 public:
  // Opens an existing directory; the last path component must not be a symlink.
  static std::optional<SafeDir> open(const std::filesystem::path& path);

  // Opens the subdirectory `name`; nothing when it is missing, not a directory or a symlink.
  std::optional<SafeDir> open_dir(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Whole content of a regular file; nothing when it is missing, a symlink or unreadable.
  // `error` (optional) receives the errno of a failed open.
  std::optional<std::vector<std::uint8_t>> read(std::string_view name, int* error = nullptr) const;
  // Writes a temporary file (O_EXCL, `mode`), flushes it and renames it over `name`.
  bool write_atomic(std::string_view name, std::span<const std::uint8_t> bytes, mode_t mode) const;
  // Opens (creating with `mode`) a file for locking; never follows a symlink.
  UniqueFd open_lock_file(std::string_view name, mode_t mode) const;
  // Removes `name` (never what a symlink points to).
  bool remove(std::string_view name) const;

 private:
  SafeDir(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Holds an exclusive flock on a descriptor for its lifetime.
class FileLock {
 public:
  explicit FileLock(int fd);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// True when `name` is one plain path component (no "/", not "." or "..", not empty).
bool is_plain_name(std::string_view name);

}  // namespace veskar
