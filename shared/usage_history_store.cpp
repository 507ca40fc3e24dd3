// Locked load and atomic save of the usage file.
#include "shared/usage_history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// Where the daemon keeps the file when there is no container.
constexpr const char* kDaemonDataDirectory = "/var/lib/veskar/state";

// Tries the root directory first, then XDG_DATA_HOME, then HOME, then the temporary directory. A
// variable counts only when it is an absolute path: XDG_DATA_HOME set to "data" is passed over and
// HOME is tried next.
std::filesystem::path fallback_directory() {
  std::filesystem::path dir;
  if (::geteuid() == 0) {
    dir = kDaemonDataDirectory;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / "veskar";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    dir = std::filesystem::path(home) / ".local" / "share" / "veskar";
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
  }
  std::error_code ec;
  // Permissions are tightened only on a directory created here; one that already exists keeps its
  // mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace

UsageHistoryStore::UsageHistoryStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

// The directory is chosen once, on the first call, and stays fixed for the life of the process
// even if a container becomes available later.
UsageHistoryStore& UsageHistoryStore::shared() {
  static UsageHistoryStore store([] {
    if (auto dir = container::open(VESKARShared::appGroup())) return dir->path();
    return fallback_directory();
  }());
  return store;
}

// A missing directory, an unreadable file and undecodable content all give an empty ledger, so the
// next update replaces a damaged file with a fresh one.
UsageLedger UsageHistoryStore::load(const std::optional<SafeDir>& dir) {
  if (!dir) return {};
  auto bytes = dir->read(fileName);
  if (!bytes) return {};
  return UsageLedger::decode(*bytes).value_or(UsageLedger{});
}

// Call this with the lock from withLock held, in the same hold as the load, so that no other
// writer's change falls between the two.
void UsageHistoryStore::save(const std::optional<SafeDir>& dir, const UsageLedger& ledger) {
  if (!dir) return;
  std::string text = ledger.encode();
  // Linux has no backup-exclusion flag to set; the file lives outside users' home directories.
  dir->write_atomic(fileName,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    sharedFileMode);
}

UsageLedger UsageHistoryStore::read() {
  return withLock([](const std::optional<SafeDir>& dir) { return load(dir); });
}

// Goes through update so that the mark is loaded and written back; later readings then count only
// what came after it.
void UsageHistoryStore::clear() {
  update([](UsageLedger& ledger) { ledger.clear(); });
}

}  // namespace veskar
