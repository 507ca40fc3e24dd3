// JSON-file defaults suites with flock-serialised writes and atomic replacement.
#include "platform/defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/container.h"

namespace veskar {
namespace {

// The daemon's own defaults live here when it runs as root.
constexpr const char* kDaemonStateDirectory = "/var/lib/veskar/state";
// Name of the per-program suite file.
constexpr const char* kStandardSuite = "standard";

// Function-local statics are built on first use, so the override can be set even while globals of
// other source files are still being initialised.
std::mutex& standard_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& standard_override() {
  static std::filesystem::path p;
  return p;
}

// The first rule that applies wins, and an empty path means none did. With XDG_CONFIG_HOME unset
// or relative and HOME=/home/u the result is /home/u/.config/veskar.
std::filesystem::path standard_directory() {
  {
    std::lock_guard lock(standard_mutex());
    if (!standard_override().empty()) return standard_override();
  }
  // Tested before the environment, so a process with effective uid 0 ignores whatever HOME or
  // XDG_CONFIG_HOME it inherited.
  if (::geteuid() == 0) return kDaemonStateDirectory;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "veskar";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "veskar";
  }
  return {};
}

}  // namespace

// A name that is not plain leaves the handle null, just as a failed open does, and load and modify
// test for that null first. Copies of the suite share the one opened directory.
Defaults Defaults::in(const std::filesystem::path& dir, std::string name, mode_t mode) {
  std::shared_ptr<const SafeDir> opened;
  if (is_plain_name(name)) {
    if (auto d = SafeDir::open(dir)) opened = std::make_shared<const SafeDir>(std::move(*d));
  }
  return Defaults(std::move(opened), std::move(name), mode);
}

std::optional<Defaults> Defaults::appGroup(std::string_view app_group) {
  auto dir = container::open(app_group);
  if (!dir) return std::nullopt;
  // The group names both the directory and the suite, so com.example.group is stored as
  // com.example.group/com.example.group.json under the root.
  return Defaults(std::make_shared<const SafeDir>(std::move(*dir)), std::string(app_group),
                  container::kFileMode);
}

Defaults Defaults::standard() {
  auto dir = standard_directory();
  if (dir.empty()) return Defaults(nullptr, kStandardSuite, 0600);
  // The error code keeps both filesystem calls from throwing. If creation fails, in() cannot open
  // the directory and the caller gets an unusable suite.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  return in(dir, kStandardSuite, 0600);
}

void Defaults::set_standard_directory(std::filesystem::path dir) {
  std::lock_guard lock(standard_mutex());
  standard_override() = std::move(dir);
}

std::filesystem::path Defaults::file() const {
  if (!dir_) return {};
  return dir_->path() / (name_ + ".json");
}

// A missing file, malformed JSON and a top level that is not a dictionary all come back as the
// same empty dictionary. No lock is taken, because writers replace the file whole instead of
// editing it in place.
ValueDictionary Defaults::load() const {
  if (!dir_) return {};
  auto bytes = dir_->read(name_ + ".json");
  if (!bytes) return {};
  auto value = value_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value || !value->asDictionary()) return {};
  return *value->asDictionary();
}

// Runs change on the freshly loaded dictionary; a false answer from it means nothing to write and
// still counts as success. The lock covers load through write_atomic: otherwise two writers could
// load the same contents and the later rename would drop the other's key.
template <class F>
bool Defaults::modify(F&& change) const {
  if (!dir_) return false;
  // The lock needs a file of its own, since the rename puts a new file in place of the JSON one
  // and a lock on the old file would not hold back a process opening the new one.
  UniqueFd lock_fd = dir_->open_lock_file(name_ + ".lock", mode_);
  FileLock lock(lock_fd.get());
  if (!lock.held()) return false;
  ValueDictionary values = load();
  if (!change(values)) return true;
  std::string text = value_to_json(Value(std::move(values)));
  return dir_->write_atomic(
      name_ + ".json", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      mode_);
}

// Reads the file anew on every call, so two getters in a row may see different versions. Use all()
// when several values must belong together.
std::optional<Value> Defaults::object(std::string_view key) const {
  auto values = load();
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return std::move(it->second);
}

bool Defaults::boolean(std::string_view key) const {
  auto v = object(key);
  return v ? v->asBool().value_or(false) : false;
}

std::int64_t Defaults::integer(std::string_view key) const {
  auto v = object(key);
  return v ? v->asInteger().value_or(0) : 0;
}

double Defaults::number(std::string_view key) const {
  auto v = object(key);
  return v ? v->asDouble().value_or(0.0) : 0.0;
}

std::optional<std::string> Defaults::string(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<Bytes> Defaults::data(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->asData()) return std::nullopt;
  return *v->asData();
}

std::optional<ValueArray> Defaults::array(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->asArray()) return std::nullopt;
  return *v->asArray();
}

std::optional<ValueDictionary> Defaults::dictionary(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->asDictionary()) return std::nullopt;
  return *v->asDictionary();
}

ValueDictionary Defaults::all() const {
  return load();
}

bool Defaults::set(std::string_view key, Value value) const {
  return modify([&](ValueDictionary& values) {
    values.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
}

bool Defaults::remove(std::string_view key) const {
  // Erasing an absent key gives a count of 0, so modify skips the rewrite and returns true.
  return modify([&](ValueDictionary& values) { return values.erase(std::string(key)) > 0; });
}

}  // namespace veskar
