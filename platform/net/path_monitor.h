// Watches the network path: one update right after start, then one per change (bursts of kernel
// events coalesce into a single update), until cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/net/executor.h"
#include "platform/net/net_error.h"
#include "platform/net/network_path.h"
#include "platform/result.h"

namespace veskar::net {

using PathHandler = std::function<void(const NetworkPath&)>;

class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  // Updates run on `executor`. Start once.
  virtual void start(Executor executor, PathHandler handler) = 0;
  // No update is handed to the executor after this returns.
  virtual void cancel() = 0;
};

// Quiet time after a kernel event before the path is read again.
inline constexpr std::chrono::milliseconds kPathCoalesceWindow{100};

// The rtnetlink monitor (links, addresses, routes) of the calling thread's network namespace.
Result<std::unique_ptr<PathMonitor>, NetError> make_path_monitor(
    std::chrono::milliseconds coalesce = kPathCoalesceWindow);

}  // namespace veskar::net
