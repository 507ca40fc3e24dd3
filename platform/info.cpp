// Build-time information values and their overrides.
#include "platform/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/sysext/packaged_version.h"
#include "platform/unique_fd.h"

// Build-time values; CMake passes them, and an empty one counts as not set.
#ifndef VESKAR_INFO_APP_GROUP
#define VESKAR_INFO_APP_GROUP "com.veskar.mac.shared"
#endif
#ifndef VESKAR_INFO_TUNNEL_BUNDLE_ID
#define VESKAR_INFO_TUNNEL_BUNDLE_ID "com.veskar.ios.tunnel"
#endif
#ifndef VESKAR_INFO_KEYCHAIN_GROUP
#define VESKAR_INFO_KEYCHAIN_GROUP ""
#endif

namespace veskar::info {
namespace {

// Largest override file read.
constexpr std::size_t kMaxFile = 64 * 1024;

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

ValueDictionary& values() {
  static ValueDictionary v = [] {
    ValueDictionary d;
    auto put = [&](const char* key, const char* text) {
      if (text[0] != '\0') d.emplace(key, Value(text));
    };
    put("VESKARAppGroup", VESKAR_INFO_APP_GROUP);
    put("VESKARTunnelBundleId", VESKAR_INFO_TUNNEL_BUNDLE_ID);
    put("VESKARKeychainGroup", VESKAR_INFO_KEYCHAIN_GROUP);
    // The version this package installs: what About shows and what updates compare against.
    const sysext::Version packaged = sysext::packaged_version();
    put("CFBundleShortVersionString", packaged.shortVersion.c_str());
    put("CFBundleVersion", packaged.build.c_str());
    return d;
  }();
  return v;
}

}  // namespace

std::optional<Value> value(std::string_view key) {
  std::lock_guard lock(mutex());
  auto it = values().find(std::string(key));
  if (it == values().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> string_value(std::string_view key) {
  auto found = value(key);
  if (!found || !found->asString()) return std::nullopt;
  return *found->asString();
}

void set_values(ValueDictionary overrides) {
  std::lock_guard lock(mutex());
  for (auto& [key, v] : overrides) values().insert_or_assign(key, std::move(v));
}

bool load_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0 || static_cast<std::size_t>(st.st_size) > kMaxFile) {
    return false;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  auto parsed = value_from_json(text);
  if (!parsed || !parsed->asDictionary()) return false;
  set_values(*parsed->asDictionary());
  return true;
}

}  // namespace veskar::info
