// Creates a group and unprivileged system users for a test that needs real peers, and removes
// whatever it created when it goes. Needs root; tests check available() and skip otherwise.
#pragma once

#include <grp.h>
#include <pwd.h>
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
    if (createdGroup_) run("groupdel " + *createdGroup_);
  }

  // The group, created unless it exists already (then it is left in place).
  bool group(const std::string& name) {
    if (::getgrnam(name.c_str()) != nullptr) return true;
    if (!run("groupadd --system " + name)) return ::getgrnam(name.c_str()) != nullptr;
    createdGroup_ = name;
    return true;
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

  std::optional<std::string> createdGroup_;
  std::vector<std::string> users_;
};

}  // namespace veskar::testing
