// A timer on a queue: first deadline, optional repeat interval and a leeway, its handler run on
// the queue; cancellable at any time. Holds nothing of its owner: handlers capture weakly.
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace veskar::dispatch {

class TimerSource {
 public:
  // `queue` must outlive the timer.
  TimerSource(Queue& queue, Block handler);
  // Cancels.
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // (Re)arms: the handler runs `first` from now, then every `interval` when given. A repeating
  // timer that fell behind skips the ticks it missed rather than running them back to back.
  void schedule(Duration first, std::optional<Duration> interval = std::nullopt,
                Duration leeway = Duration::zero());
  // No handler starts after this returns when called on the timer's queue; from elsewhere a
  // handler already started may still be running.
  void cancel();
  bool armed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veskar::dispatch
