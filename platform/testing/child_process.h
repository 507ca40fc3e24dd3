// Runs a function in a forked child process and reports its exit status, for tests where two
// processes share files. The child must not rely on threads of the parent.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace veskar::testing {

class ChildProcess {
 public:
  // Forks; the child runs `body` and exits with its result (0 for success).
  explicit ChildProcess(const std::function<int()>& body) {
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

}  // namespace veskar::testing
