// Test-driven memory-pressure source.
#include "platform/net/testing/fake_memory_pressure_source.h"

namespace veskar::net::testing {

void FakeMemoryPressureSource::start(Executor executor,
                                     std::function<void(MemoryPressure)> handler) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
  handler_ = std::move(handler);
  started_ = true;
}

void FakeMemoryPressureSource::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

void FakeMemoryPressureSource::fire(MemoryPressure level) {
  Executor executor;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || cancelled_) return;
    executor = executor_;
  }
  auto block = [this, level] {
    std::function<void(MemoryPressure)> handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      handler = handler_;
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
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeMemoryPressureSource::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace veskar::net::testing
