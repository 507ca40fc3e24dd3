// Asks polkit whether a process may do an action: the control socket's question for a peer that
// is neither root nor in the service's group. The subject is the peer process as the kernel
// reports it (pid, its start time, uid), never anything the peer says; no answer is a refusal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace veskar::ne {

// The action users who are not in the group ask for; the package's polkit policy allows it to
// active local sessions.
inline constexpr const char* kControlAction = "com.veskar.tunnel.control";

// A process as polkit's "unix-process" subject names it.
struct PolkitSubject {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot, /proc/<pid>/stat's 22nd field
  uid_t uid = static_cast<uid_t>(-1);
  bool operator==(const PolkitSubject&) const = default;
};

// The subject for a peer: its start time read from /proc, and only while that process still
// belongs to `uid` (a pid that was reused by another user's process gives nothing).
std::optional<PolkitSubject> polkit_subject(pid_t pid, uid_t uid);

class PolkitAuthority {
 public:
  struct Options {
    // The bus polkit answers on; empty: the system bus.
    std::string busAddress;
    // Longest wait for polkit's answer.
    std::chrono::milliseconds timeout{5000};
  };
  explicit PolkitAuthority(Options options);

  // True only when polkit answers that `subject` is authorised for `action` without asking it
  // anything. No bus, an error or no answer in time: false. Blocks up to the timeout.
  bool authorized(const PolkitSubject& subject, const std::string& action) const;

 private:
  Options options_;
};

}  // namespace veskar::ne
