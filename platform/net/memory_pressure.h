// Memory pressure events from the kernel's pressure stall information (PSI) triggers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/net/executor.h"
#include "platform/net/net_error.h"
#include "platform/result.h"

namespace veskar::net {

enum class MemoryPressure { warning, critical };

class MemoryPressureSource {
 public:
  virtual ~MemoryPressureSource() = default;
  // Events run on `executor`. Start once.
  virtual void start(Executor executor, std::function<void(MemoryPressure)> handler) = 0;
  // No event is handed to the executor after this returns.
  virtual void cancel() = 0;
};

// Triggers: 200 ms of stalls of some tasks in a 2 s window are a warning, 200 ms of stalls of all
// tasks at once in a 2 s window are critical.
Result<std::unique_ptr<MemoryPressureSource>, NetError> make_memory_pressure_source(
    const std::filesystem::path& psi_file = "/proc/pressure/memory");

}  // namespace veskar::net
