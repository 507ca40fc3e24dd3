// Timers on queues, re-armed per tick.
#include "platform/dispatch/timer_source.h"

#include <mutex>

namespace veskar::dispatch {

// Keeps at most one armed work item per timer: schedule() sets the deadline and queues an item,
// and fire() queues the next tick before running the handler. Both schedule() and cancel() raise
// the generation under the mutex, so an item already on its way finds a different number and does
// nothing. Items hold the state weakly, because the state owns them.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  Queue* queue = nullptr;
  Block handler;
  std::mutex mutex;
  std::shared_ptr<WorkItem> pending;
  std::optional<Duration> interval;
  Duration leeway{};
  Time deadline{};
  bool armed = false;
  std::uint64_t generation = 0;

  // Under the lock.
  void arm() {
    std::weak_ptr<State> weak = shared_from_this();
    auto gen = generation;
    pending = WorkItem::make([weak, gen] {
      if (auto state = weak.lock()) state->fire(gen);
    });
    queue->at(deadline, leeway, pending);
  }

  void fire(std::uint64_t gen) {
    Block run;
    {
      std::lock_guard lock(mutex);
      if (gen != generation || !armed) return;
      if (interval) {
        deadline += *interval;
        auto now = queue->now();
        if (deadline <= now) {
          // Skips to the first tick strictly after now: with deadline 110, interval 10 and now
          // 135, behind is 25 / 10 + 1 = 3 and the deadline becomes 140.
          auto behind = (now - deadline) / *interval + 1;
          deadline += behind * *interval;
        }
        arm();
      } else {
        armed = false;
        pending.reset();
      }
      run = handler;
    }
    // Runs unlocked, so that the handler can call schedule() or cancel(), which take the same
    // mutex.
    if (run) run();
  }
};

TimerSource::TimerSource(Queue& queue, Block handler) : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->handler = std::move(handler);
}

TimerSource::~TimerSource() {
  cancel();
}

void TimerSource::schedule(Duration first, std::optional<Duration> interval, Duration leeway) {
  std::lock_guard lock(state_->mutex);
  if (state_->pending) state_->pending->cancel();
  ++state_->generation;
  // A zero interval would make fire() divide by zero, so it means a single shot.
  state_->interval = interval && *interval > Duration::zero() ? interval : std::nullopt;
  state_->leeway = leeway;
  state_->deadline = state_->queue->now() + first;
  state_->armed = true;
  state_->arm();
}

void TimerSource::cancel() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->armed = false;
  if (state_->pending) state_->pending->cancel();
  state_->pending.reset();
}

bool TimerSource::armed() const {
  std::lock_guard lock(state_->mutex);
  return state_->armed;
}

}  // namespace veskar::dispatch
