// A private D-Bus daemon standing in for the system bus in tests, with python3-dbusmock doubles
// on it (logind, systemd, polkitd...) and a client connection; all ended with the object.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace veskar::testing {

class PrivateSystemBus {
 public:
  // Runs each dbusmock template in `templates` as a double of its own.
  explicit PrivateSystemBus(std::initializer_list<const char*> templates);
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
  ~PrivateSystemBus();

  // Nothing when dbus-daemon is missing or the bus did not come up; the doubles may still be
  // starting (wait for an answer of theirs).
  sd_bus* bus() const { return bus_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t busPid_ = -1;
  std::vector<pid_t> mocks_;
  sd_bus* bus_ = nullptr;
};

}  // namespace veskar::testing
