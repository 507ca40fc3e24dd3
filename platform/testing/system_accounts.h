// Creates a group and unprivileged system users for a test that needs real peers, and removes
// whatever it created when it goes. Needs root; tests check available() and skip otherwise.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace veskar::testing {

class SystemAccounts {
 public:
  static bool available() { return ::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0; }

  ~SystemAccounts() {
    for (auto it = users_.rbegin(); it != users_.rend(); ++it) run("userdel " + *it);
    if (groupLock_ < 0) return;
    // The last test using a group that tests made removes it; a group that was there before
    // any test (an installed system) is never removed.
    if (::flock(groupLock_, LOCK_EX | LOCK_NB) == 0) {
      char mark = 0;
      if (::pread(groupLock_, &mark, 1, 0) == 1 && mark == '1' && run("groupdel " + groupName_)) {
        [[maybe_unused]] int rc = ::ftruncate(groupLock_, 0);
      }
    }
    ::close(groupLock_);
  }

  // The group, created unless it exists already. Tests running side by side share it: each
  // holds a shared lock on a file beside it for as long as it uses the group.
  bool group(const std::string& name) {
    groupName_ = name;
    std::string lock = "/tmp/veskar-test-group-" + name + ".lock";
    groupLock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (groupLock_ < 0 || ::flock(groupLock_, LOCK_SH) != 0) return false;
    // A group that is there already is shared at once: waiting for an exclusive lock here would
    // wait out every other test still using it.
    if (::getgrnam(name.c_str()) != nullptr) return true;
    if (::flock(groupLock_, LOCK_EX) != 0) return false;
    bool ok = ::getgrnam(name.c_str()) != nullptr;
    if (!ok && run("groupadd --system " + name)) {
      ok = ::pwrite(groupLock_, "1", 1, 0) == 1;
    }
    ::flock(groupLock_, LOCK_SH);
    return ok;
  }
  // A user without home or login whose primary group is nogroup, in `extra_group` when given.
  std::optional<uid_t> user(const std::string& name, const std::string& extra_group = {}) {
    std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin --gid nogroup ";
    if (!extra_group.empty()) cmd += "--groups " + extra_group + " ";
    if (!run(cmd + name)) return std::nullopt;
    users_.push_back(name);
    passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    return pw->pw_uid;
  }

  // In a child: become `name` with its groups. False when any step fails.
  static bool become(const std::string& name) {
    passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return false;
    return ::initgroups(name.c_str(), pw->pw_gid) == 0 && ::setgid(pw->pw_gid) == 0 &&
           ::setuid(pw->pw_uid) == 0;
  }

 private:
  // Other tests may hold the account database's lock for a moment: try a few times.
  static bool run(const std::string& cmd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
      ::usleep(100 * 1000);
    }
    return false;
  }

  std::string groupName_;
  int groupLock_ = -1;
  std::vector<std::string> users_;
};

}  // namespace veskar::testing
