// A path monitor for tests: the test sets the path; the first update comes at start, later ones
// only when the path changes, each through the monitor's executor.
#pragma once

#include <mutex>

#include "platform/net/path_monitor.h"

namespace veskar::net::testing {

class FakePathMonitor : public PathMonitor {
 public:
  explicit FakePathMonitor(NetworkPath initial = {}) : path_(std::move(initial)) {}

  void start(Executor executor, PathHandler handler) override;
  void cancel() override;

  void set_path(NetworkPath path);
  bool started() const;
  bool cancelled() const;

  // A satisfied path over these interfaces.
  static NetworkPath satisfied(std::vector<PathInterface> interfaces);

 private:
  void deliver(const NetworkPath& path);

  mutable std::mutex mutex_;
  NetworkPath path_;
  Executor executor_;
  PathHandler handler_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace veskar::net::testing
