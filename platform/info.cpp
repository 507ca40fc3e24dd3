// Build-time information values and their overrides.
#include "platform/info.h"

#include <errno.h>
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
// A package built for a real service carries these; the machine's configuration file may set the
// first two.
#ifndef VESKAR_INFO_API_BASE_URL
#define VESKAR_INFO_API_BASE_URL ""
#endif
#ifndef VESKAR_INFO_DIRECTORY_PUBLIC_KEY
#define VESKAR_INFO_DIRECTORY_PUBLIC_KEY ""
#endif
#ifndef VESKAR_INFO_UPDATE_MIRROR_FEED_URL
#define VESKAR_INFO_UPDATE_MIRROR_FEED_URL ""
#endif
#ifndef VESKAR_INFO_DIAGNOSTICS
#define VESKAR_INFO_DIAGNOSTICS ""
#endif
#ifndef VESKAR_INFO_STORE_RECEIPT
#define VESKAR_INFO_STORE_RECEIPT ""
#endif

namespace veskar::info {
namespace {

// Largest override file read.
constexpr std::size_t kMaxFile = 64 * 1024;

// Keeps one process-wide dictionary of named values, filled from the build-time macros on first
// use and then changed only through set_values(). Both load_file() forms read and check a file
// completely before handing its dictionary to set_values(), so a refused file changes nothing.
// This mutex guards the dictionary: value() and set_values() take it, while values() itself does
// not. It is not recursive, so code that holds it must not call either of them.
std::mutex& mutex() {
  static std::mutex m;
  return m;
}

// Call only with mutex() held, since the returned reference gives direct access to the shared
// dictionary.
ValueDictionary& values() {
  static ValueDictionary v = [] {
    ValueDictionary d;
    auto put = [&](const char* key, const char* text) {
      // An empty text leaves the key out, so value() gives nullopt for it until an override adds
      // it.
      if (text[0] != '\0') d.emplace(key, Value(text));
    };
    put("VESKARAppGroup", VESKAR_INFO_APP_GROUP);
    put("VESKARTunnelBundleId", VESKAR_INFO_TUNNEL_BUNDLE_ID);
    put("VESKARKeychainGroup", VESKAR_INFO_KEYCHAIN_GROUP);
    put("VESKARAPIBaseURL", VESKAR_INFO_API_BASE_URL);
    put("VESKARDirectoryPublicKey", VESKAR_INFO_DIRECTORY_PUBLIC_KEY);
    put("VESKARUpdateMirrorFeedURL", VESKAR_INFO_UPDATE_MIRROR_FEED_URL);
    put("VESKARDiagnostics", VESKAR_INFO_DIAGNOSTICS);
    put("VESKARStoreReceipt", VESKAR_INFO_STORE_RECEIPT);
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
  // Returns a copy, so the caller's value stays valid when a later override replaces the entry.
  return it->second;
}

std::optional<std::string> string_value(std::string_view key) {
  auto found = value(key);
  // A value of another type gives nullopt, just as a missing key does; nothing is converted.
  if (!found || !found->asString()) return std::nullopt;
  return *found->asString();
}

void set_values(ValueDictionary overrides) {
  std::lock_guard lock(mutex());
  // Keys not named in the overrides keep their values. Unlike the build-time texts, an empty
  // string is stored here and replaces what was there.
  for (auto& [key, v] : overrides) values().insert_or_assign(key, std::move(v));
}

namespace {

// The dictionary in the file, or why not.
std::optional<ValueDictionary> readDictionary(const std::filesystem::path& path, FileOwner owner,
                                              std::string& problem) {
  const int noFollow = owner == FileOwner::root ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | noFollow));
  if (!fd) {
    // A missing file leaves problem empty, which lets the caller tell "no file" from "a file that
    // was refused".
    if (errno != ENOENT) problem = "cannot be opened (or is a link)";
    return std::nullopt;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read below even if the
  // path is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "is not a file";
    return std::nullopt;
  }
  // 022 covers the write bits of group and others: mode 0644 passes, while 0664 leaves 020 and is
  // refused.
  if (owner == FileOwner::root && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    problem = "is not root's, or others may write it";
    return std::nullopt;
  }
  // Checked before the buffer is allocated, so the file's size cannot demand more than kMaxFile
  // bytes.
  if (static_cast<std::size_t>(st.st_size) > kMaxFile) {
    problem = "is too large";
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // One read must deliver the full size; a file that shrank since fstat is refused, not parsed in
  // part.
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    problem = "cannot be read";
    return std::nullopt;
  }
  auto parsed = value_from_json(text);
  if (!parsed || !parsed->asDictionary()) {
    problem = "is not a JSON dictionary";
    return std::nullopt;
  }
  return *parsed->asDictionary();
}

}  // namespace

bool load_file(const std::filesystem::path& path) {
  std::string problem;
  auto values = readDictionary(path, FileOwner::root, problem);
  // The problem text is dropped here, so callers of this form cannot tell a missing file from a
  // refused one.
  if (!values) return false;
  set_values(std::move(*values));
  return true;
}

FileLoad load_file(const std::filesystem::path& path,
                   const std::set<std::string, std::less<>>& keys, FileOwner owner) {
  FileLoad load;
  auto values = readDictionary(path, owner, load.problem);
  if (!values) return load;
  ValueDictionary taken;
  for (auto& [key, value] : *values) {
    if (keys.contains(key)) {
      taken.emplace(key, std::move(value));
    } else {
      // An extra key does not fail the load; it is reported and the permitted ones still apply.
      load.ignored.push_back(key);
    }
  }
  set_values(std::move(taken));
  // Set even when no key was taken: it means the file was accepted, not that a value changed.
  load.loaded = true;
  return load;
}

}  // namespace veskar::info
