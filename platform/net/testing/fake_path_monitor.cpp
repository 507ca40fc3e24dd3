// Test-driven path monitor.
#include "platform/net/testing/fake_path_monitor.h"

namespace veskar::net::testing {

void FakePathMonitor::start(Executor executor, PathHandler handler) {
  NetworkPath first;
  {
    std::lock_guard lock(mutex_);
    executor_ = std::move(executor);
    handler_ = std::move(handler);
    started_ = true;
    first = path_;
  }
  deliver(first);
}

void FakePathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

void FakePathMonitor::set_path(NetworkPath path) {
  {
    std::lock_guard lock(mutex_);
    if (path == path_) return;
    path_ = path;
    if (!started_ || cancelled_) return;
  }
  deliver(path);
}

bool FakePathMonitor::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakePathMonitor::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

NetworkPath FakePathMonitor::satisfied(std::vector<PathInterface> interfaces) {
  return NetworkPath{PathStatus::satisfied, std::move(interfaces)};
}

void FakePathMonitor::deliver(const NetworkPath& path) {
  Executor executor;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !handler_) return;
    executor = executor_;
  }
  // The handler is looked up again when the block runs, so a cancel in between drops it.
  auto block = [this, path] {
    PathHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      handler = handler_;
    }
    handler(path);
  };
  if (executor) {
    executor(std::move(block));
  } else {
    block();
  }
}

}  // namespace veskar::net::testing
