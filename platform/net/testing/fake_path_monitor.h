// A path monitor for tests: the test sets the path; the first update comes at start, later ones
// only when the path changes, each through the monitor's executor.
#pragma once

#include <memory>
#include <mutex>

#include "platform/net/path_monitor.h"

namespace veskar::net::testing {

class FakePathMonitor : public PathMonitor {
 public:
  explicit FakePathMonitor(NetworkPath initial = {});

  void start(Executor executor, PathHandler handler) override;
  void cancel() override;

  void set_path(NetworkPath path);
  bool started() const;
  bool cancelled() const;

  // A satisfied path over these interfaces.
  static NetworkPath satisfied(std::vector<PathInterface> interfaces);

  struct State;

 private:
  void deliver(const NetworkPath& path);
  // Shared with blocks still queued on the executor, which may outlive the monitor.
  std::shared_ptr<State> state_;
};

}  // namespace veskar::net::testing
