// Location and creation of the shared container.
#include "platform/container.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace veskar::container {
namespace {

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}
// Empty means no override. The reference outlives any lock, so callers hold root_mutex() for as
// long as they use it.
std::filesystem::path& root_override() {
  static std::filesystem::path p;
  return p;
}

// Gives nullopt when the group doesn't exist, and also when the lookup fails, for instance because
// the entry needs more than 4096 bytes.
std::optional<gid_t> shared_group() {
  group grp{};
  group* found = nullptr;
  char buf[4096];
  if (::getgrnam_r(kGroupName, &grp, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

std::filesystem::path root() {
  {
    std::lock_guard lock(root_mutex());
    if (!root_override().empty()) return root_override();
  }
  // A relative value is ignored, as it would move with the working directory.
  if (const char* env = std::getenv(kRootVariable); env != nullptr && env[0] == '/') return env;
  return kDefaultRoot;
}

void set_root(std::filesystem::path path) {
  std::lock_guard lock(root_mutex());
  root_override() = std::move(path);
}

std::optional<std::filesystem::path> path(std::string_view app_group) {
  if (!is_plain_name(app_group)) return std::nullopt;
  return root() / std::string(app_group);
}

std::optional<SafeDir> open(std::string_view app_group) {
  auto p = path(app_group);
  if (!p) return std::nullopt;
  auto dir = SafeDir::open(*p);
  if (!dir) return std::nullopt;
  // AT_EACCESS tests the effective IDs, which later file operations use, where the default tests
  // the real ones.
  if (::faccessat(dir->fd(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) return std::nullopt;
  return dir;
}

std::optional<SafeDir> create(std::string_view app_group) {
  auto p = path(app_group);
  if (!p) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(root(), ec);
  auto parent = SafeDir::open(root());
  if (!parent) return std::nullopt;
  std::string name(app_group);
  // Only the caller whose mkdirat succeeds sets group and mode; on EEXIST the directory keeps what
  // it has.
  if (::mkdirat(parent->fd(), name.c_str(), 0700) == 0) {
    UniqueFd fd(
        ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The group changes while the mode is still at most 0700, so kDirectoryMode never applies to
    // the creator's own group first.
    if (auto gid = shared_group(); gid && ::geteuid() == 0) ::fchown(fd.get(), 0, *gid);
    ::fchmod(fd.get(), kDirectoryMode);
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  return open(app_group);
}

}  // namespace veskar::container
