// The tunnel service's activation over systemd's D-Bus interface (sd-bus, as the daemon's other
// bus clients): unit properties, EnableUnitFiles and StartUnit with polkit deciding, and a restart
// when the running build differs from the packaged one. Never installs a unit: it only acts on the
// one the package put in systemd's own folders. A service that answers on its control socket
// while systemd cannot be reached or does not know the unit (started by hand) counts as active.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/sysext/sysext_backend.h"
#include "platform/sysext/unit_properties.h"

namespace veskar::dispatch {
class SerialQueue;
}

namespace veskar::sysext {

struct SystemdBackendOptions {
  // Where delegate calls run (the application's main thread).
  std::function<void(std::function<void()>)> executor;
  // The system bus when empty (tests give a private bus).
  std::string busAddress;
  std::string unit = kUnitName;
  // The build this package installed; a running copy of another build is replaced.
  std::optional<Version> packaged;
  // Asks the running service for its build (on the backend's own thread); by default the
  // control socket's hello.
  std::function<std::optional<Version>()> runningVersion;
};

class SystemdBackend final : public Backend {
 public:
  explicit SystemdBackend(SystemdBackendOptions options);
  // Waits for the request being worked on; answers not yet delivered are dropped.
  ~SystemdBackend() override;
  SystemdBackend(const SystemdBackend&) = delete;
  SystemdBackend& operator=(const SystemdBackend&) = delete;

  RequestId submitPropertiesRequest(RequestDelegate& delegate) override;
  RequestId submitActivationRequest(RequestDelegate& delegate) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<dispatch::SerialQueue> queue_;
};

// The running service's build from its control socket's hello; nothing when it does not answer.
std::optional<Version> hello_version();

// A D-Bus error of systemd or polkit in the system-extension error domain.
Error error_from_bus(const std::string& name, const std::string& message);

}  // namespace veskar::sysext
