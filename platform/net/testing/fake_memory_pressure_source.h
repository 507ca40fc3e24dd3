// A memory-pressure source for tests: the test fires the events.
#pragma once

#include <mutex>

#include "platform/net/memory_pressure.h"

namespace veskar::net::testing {

class FakeMemoryPressureSource : public MemoryPressureSource {
 public:
  void start(Executor executor, std::function<void(MemoryPressure)> handler) override;
  void cancel() override;

  // Hands the event to the handler through the executor; nothing once cancelled.
  void fire(MemoryPressure level);
  bool started() const;
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  Executor executor_;
  std::function<void(MemoryPressure)> handler_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace veskar::net::testing
