// Sleep and wake from logind: holds a delay inhibitor while awake, and on PrepareForSleep lets the
// sessions record what they must before releasing it; on wake takes a new one. Without logind
// (no system bus, no login1 service) the daemon simply runs without it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"

namespace veskar::ne {

class SleepMonitor {
 public:
  // Called on `queue`; sleep must call `done` once the providers have been told.
  using SleepHandler = std::function<void(std::function<void()> done)>;
  using WakeHandler = std::function<void()>;

  // `busAddress` replaces the system bus (tests run a private bus with a logind double).
  SleepMonitor(dispatch::Queue& queue, SleepHandler onSleep, WakeHandler onWake,
               std::optional<std::string> busAddress = std::nullopt);
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

  // Connects, subscribes and takes the first inhibitor; false when logind is not there.
  bool start();
  bool holdsInhibitor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veskar::ne
