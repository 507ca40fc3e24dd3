// The usage ledger's file in the shared container, every access serialised between threads by a
// mutex and between the two programs by an exclusive lock on a lock file beside it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/safe_dir.h"
#include "shared/usage_ledger.h"

namespace veskar {

class UsageHistoryStore {
 public:
  static constexpr const char* fileName = "usage-history.json";
  static constexpr const char* lockFileName = "usage-history.lock";
  // Group read-write: the application and the daemon run as different users sharing the
  // container's group, and both must be able to lock and rewrite the file.
  static constexpr mode_t sharedFileMode = 0660;

  explicit UsageHistoryStore(std::filesystem::path directory);
  // One store over the default directory: the container when available, else the program's
  // data directory, else the temporary directory.
  static UsageHistoryStore& shared();

  std::filesystem::path url() const { return directory_ / fileName; }
  std::filesystem::path lockURL() const { return directory_ / lockFileName; }

  UsageLedger read();
  // Loads, runs `body` on the ledger, saves, and returns the body's result (even when the save
  // failed).
  template <class F>
  auto update(F&& body) {
    return withLock([&](const std::optional<SafeDir>& dir) {
      UsageLedger ledger = load(dir);
      if constexpr (std::is_void_v<decltype(body(ledger))>) {
        body(ledger);
        save(dir, ledger);
      } else {
        auto result = body(ledger);
        save(dir, ledger);
        return result;
      }
    });
  }
  void clear();

 private:
  template <class F>
  auto withLock(F&& body) {
    std::lock_guard guard(lock_);
    auto dir = SafeDir::open(directory_);
    UniqueFd fd = dir ? dir->open_lock_file(lockFileName, sharedFileMode) : UniqueFd();
    // Without a lock file, only the in-process lock is held.
    FileLock fileLock(fd.get());
    return body(dir);
  }
  static UsageLedger load(const std::optional<SafeDir>& dir);
  static void save(const std::optional<SafeDir>& dir, const UsageLedger& ledger);

  std::filesystem::path directory_;
  std::mutex lock_;
};

}  // namespace veskar
