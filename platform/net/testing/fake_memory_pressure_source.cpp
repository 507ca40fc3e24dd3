// Test-driven memory-pressure source.
#include "platform/net/testing/fake_memory_pressure_source.h"

namespace veskar::net::testing {

// Passes memory-pressure levels from the test to the handler given to start(), by way of its
// executor. The state sits behind a shared pointer that queued blocks also hold, and cancellation
// is checked both when an event is fired and when its block runs.
struct FakeMemoryPressureSource::State {
  std::mutex mutex;
  Executor executor;
  std::function<void(MemoryPressure)> handler;
  bool started = false;
  bool cancelled = false;
};

FakeMemoryPressureSource::FakeMemoryPressureSource() : state_(std::make_shared<State>()) {}

void FakeMemoryPressureSource::start(Executor executor,
                                     std::function<void(MemoryPressure)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->executor = std::move(executor);
  state_->handler = std::move(handler);
  state_->started = true;
}

void FakeMemoryPressureSource::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
}

void FakeMemoryPressureSource::fire(MemoryPressure level) {
  Executor executor;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started || state_->cancelled) return;
    // Copied out so that the executor is called unlocked: one that runs the block at once would
    // otherwise deadlock on this mutex.
    executor = state_->executor;
  }
  auto block = [state = state_, level] {
    std::function<void(MemoryPressure)> handler;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
      // The copy lets the handler run unlocked, so it may call cancel() itself.
      handler = state->handler;
    }
    handler(level);
  };
  if (executor) {
    executor(std::move(block));
  } else {
    block();
  }
}

bool FakeMemoryPressureSource::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool FakeMemoryPressureSource::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace veskar::net::testing
