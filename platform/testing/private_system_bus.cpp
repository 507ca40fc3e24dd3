// The private system bus of tests and its dbusmock doubles.
#include "platform/testing/private_system_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace veskar::testing {
namespace {

std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void stop(pid_t pid) {
  // Covers -1 (no pid was read, or a failed fork() was stored in mocks_) and 0: kill() takes -1 as
  // every process it may signal and 0 as the caller's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(std::initializer_list<const char*> templates) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
  FILE* p = ::popen(
      "dbus-daemon --config-file=/usr/share/dbus-1/session.conf --fork --print-address=1 "
      "--print-pid=1",
      "r");
  if (p == nullptr) return;
  char line[512];
  if (std::fgets(line, sizeof line, p)) address_ = strip(line);
  // The address is expected on the first line and the pid on the second; without a second line
  // busPid_ stays -1, which stop() skips.
  if (std::fgets(line, sizeof line, p)) busPid_ = std::atoi(line);
  ::pclose(p);
  if (address_.empty()) return;
  for (const char* name : templates) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
      // The double's call log goes nowhere; Debian's interpreter has the module, even where
      // another python3 comes first.
      std::freopen("/dev/null", "w", stdout);
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", name, nullptr);
      ::_exit(127);
    }
    mocks_.push_back(pid);
  }
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
    // A step after sd_bus_new() failed, so the half-configured handle is released and bus() gives
    // null.
    if (bus_) sd_bus_unref(bus_);
    bus_ = nullptr;
  }
}

PrivateSystemBus::~PrivateSystemBus() {
  // The client flushes and closes while the daemon still runs; the daemon itself goes last, after
  // the doubles connected to it.
  if (bus_) sd_bus_flush_close_unref(bus_);
  for (pid_t pid : mocks_) stop(pid);
  stop(busPid_);
}

}  // namespace veskar::testing
