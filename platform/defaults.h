// User-defaults suites: typed values under string keys in one JSON file per suite. Every write is
// a locked read-modify-write replaced by an atomic rename, so a write made by one process is what
// the next read in another process sees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/safe_dir.h"
#include "platform/value.h"

namespace veskar {

class Defaults {
 public:
  // Suite `name` in `dir` (<name>.json, locked through <name>.lock), files made with `mode`.
  // A suite whose directory cannot be opened reads as empty and refuses writes.
  static Defaults in(const std::filesystem::path& dir, std::string name, mode_t mode = 0600);
  // The app-group suite inside the shared container; nothing when the container is unavailable.
  static std::optional<Defaults> appGroup(std::string_view app_group);
  // The program's own suite: set_standard_directory's value, else the daemon's state directory
  // for root, else $XDG_CONFIG_HOME/veskar (default ~/.config/veskar); created 0700 if missing.
  static Defaults standard();
  static void set_standard_directory(std::filesystem::path dir);

  std::optional<Value> object(std::string_view key) const;
  bool boolean(std::string_view key) const;          // false unless a Boolean is stored
  std::int64_t integer(std::string_view key) const;  // 0 unless a number is stored
  double number(std::string_view key) const;         // 0 unless a number is stored
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  std::optional<ValueArray> array(std::string_view key) const;
  std::optional<ValueDictionary> dictionary(std::string_view key) const;
  // Every stored value.
  ValueDictionary all() const;

  bool set(std::string_view key, Value value) const;
  bool remove(std::string_view key) const;

  bool usable() const { return dir_ != nullptr; }
  // The suite's JSON file.
  std::filesystem::path file() const;

 private:
  Defaults(std::shared_ptr<const SafeDir> dir, std::string name, mode_t mode)
      : dir_(std::move(dir)), name_(std::move(name)), mode_(mode) {}
  ValueDictionary load() const;
  template <class F>
  bool modify(F&& change) const;

  std::shared_ptr<const SafeDir> dir_;
  std::string name_;
  mode_t mode_;
};

}  // namespace veskar
