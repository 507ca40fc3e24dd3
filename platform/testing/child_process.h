// Runs a function in a forked child process and reports its exit status, for tests where two
// processes share files. The child must not rely on threads of the parent.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/unique_fd.h"

namespace veskar::testing {

// Waits (a second at most) until no other thread of this process is running: a child forked while
// another thread holds an allocator lock (the sanitizers' allocators do not take theirs across
// fork) waits for that lock forever. A thread asleep in a wait for work holds none.
inline void wait_until_other_threads_sleep() {
  const std::string self = std::to_string(::gettid());
  for (int round = 0; round < 1000; ++round) {
    bool running = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto name_end = stat.rfind(')');  // the thread's name may hold anything
      if (name_end != std::string::npos && name_end + 2 < stat.size() &&
          stat[name_end + 2] == 'R') {
        running = true;
        break;
      }
    }
    if (!running) return;
    ::usleep(1000);
  }
}

class ChildProcess {
 public:
  // Forks once the other threads sleep; the child runs `body` and exits with its result (0 for
  // success).
  explicit ChildProcess(const std::function<int()>& body) {
    wait_until_other_threads_sleep();
    pid_ = ::fork();
    if (pid_ == 0) {
      int rc = 1;
      try {
        rc = body();
      } catch (...) {
        rc = 2;
      }
      ::_exit(rc);
    }
  }
  ~ChildProcess() { wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's pid until it has been waited for.
  pid_t pid() const { return pid_; }
  // Exit status of the child (-1 when it did not exit normally or was never started).
  int wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) {
        pid_ = 0;
        return status_;
      }
    }
    pid_ = 0;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A child forked now that runs `body` only when released, for tests whose other threads will be
// busy when the child is wanted: fork it while they are idle. A child never released exits with 9
// without running `body`.
class HeldChildProcess {
 public:
  explicit HeldChildProcess(const std::function<int()>& body)
      : gate_(open_gate()), child_([&] {
          gate_.write.reset();
          char c;
          return ::read(gate_.read.get(), &c, 1) == 1 ? body() : 9;
        }) {
    gate_.read.reset();
  }
  ~HeldChildProcess() { gate_.write.reset(); }  // before child_ waits: let an unreleased one go
  HeldChildProcess(const HeldChildProcess&) = delete;
  HeldChildProcess& operator=(const HeldChildProcess&) = delete;

  void release() {
    if (!gate_.write.valid()) return;
    const char c = 1;
    (void)!::write(gate_.write.get(), &c, 1);
    gate_.write.reset();
  }
  // Exit status of the child; one not yet released is let go without running its body.
  int wait() {
    gate_.write.reset();
    return child_.wait();
  }

 private:
  struct Gate {
    UniqueFd read, write;
  };
  static Gate open_gate() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }

  Gate gate_;  // before child_: the child waits on it
  ChildProcess child_;
};

}  // namespace veskar::testing
