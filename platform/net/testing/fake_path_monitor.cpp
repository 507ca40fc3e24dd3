// Test-driven path monitor.
#include "platform/net/testing/fake_path_monitor.h"

namespace veskar::net::testing {

// Reports a test-set network path to one handler, first at start and then on changes. Delivery
// goes through a block that shares the state and carries its own copy of the path, so two changes
// queued in a row arrive as two separate values.
struct FakePathMonitor::State {
  std::mutex mutex;
  NetworkPath path;
  Executor executor;
  PathHandler handler;
  bool started = false;
  bool cancelled = false;
};

FakePathMonitor::FakePathMonitor(NetworkPath initial) : state_(std::make_shared<State>()) {
  state_->path = std::move(initial);
}

void FakePathMonitor::start(Executor executor, PathHandler handler) {
  NetworkPath first;
  {
    std::lock_guard lock(state_->mutex);
    state_->executor = std::move(executor);
    state_->handler = std::move(handler);
    state_->started = true;
    first = state_->path;
  }
  // Called after the lock is released, because deliver() takes the same mutex.
  deliver(first);
}

void FakePathMonitor::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
}

void FakePathMonitor::set_path(NetworkPath path) {
  {
    std::lock_guard lock(state_->mutex);
    if (path == state_->path) return;
    // Stored even before start() or after cancel(); a path set before start() thus becomes the
    // first update.
    state_->path = path;
    if (!state_->started || state_->cancelled) return;
  }
  deliver(path);
}

bool FakePathMonitor::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool FakePathMonitor::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

NetworkPath FakePathMonitor::satisfied(std::vector<PathInterface> interfaces) {
  NetworkPath path;
  path.status = PathStatus::satisfied;
  path.interfaces = std::move(interfaces);
  return path;
}

void FakePathMonitor::deliver(const NetworkPath& path) {
  Executor executor;
  {
    std::lock_guard lock(state_->mutex);
    // With no handler there is nothing to call, so no block reaches the executor.
    if (state_->cancelled || !state_->handler) return;
    executor = state_->executor;
  }
  // The handler is looked up again when the block runs, so a cancel in between drops it.
  auto block = [state = state_, path] {
    PathHandler handler;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
      // Copied so that the handler runs unlocked and may call set_path() or cancel().
      handler = state->handler;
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
