// A memory-pressure source for tests: the test fires the events.
#pragma once

#include <memory>
#include <mutex>

#include "platform/net/memory_pressure.h"

namespace veskar::net::testing {

class FakeMemoryPressureSource : public MemoryPressureSource {
 public:
  FakeMemoryPressureSource();
  void start(Executor executor, std::function<void(MemoryPressure)> handler) override;
  void cancel() override;

  // Hands the event to the handler through the executor; nothing once cancelled.
  void fire(MemoryPressure level);
  bool started() const;
  bool cancelled() const;

  struct State;

 private:
  // Shared with blocks still queued on the executor, which may outlive the source.
  std::shared_ptr<State> state_;
};

}  // namespace veskar::net::testing
