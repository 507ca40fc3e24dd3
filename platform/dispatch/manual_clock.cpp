// The manual clock and its queues.
#include "platform/dispatch/manual_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veskar::dispatch {

namespace {
// The queue whose block this thread is running, or null outside any. Users save and restore it, so
// a sync from queue a onto b leaves a current again afterwards.
thread_local const ManualQueue* t_current = nullptr;
}

ManualClock::ManualClock() : now_(Time(std::chrono::hours(1))) {}

Time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::attach(ManualQueue* queue) {
  std::lock_guard lock(mutex_);
  queues_.push_back(queue);
}

void ManualClock::detach(ManualQueue* queue) {
  std::lock_guard lock(mutex_);
  std::erase(queues_, queue);
}

void ManualClock::at(Time deadline, Duration leeway, Block fire) {
  std::lock_guard lock(mutex_);
  timers_.add(deadline, leeway, std::move(fire));
}

// The clock's mutex is released before blocks run, since they may call now() or add timers, which
// lock it again. The scan restarts after each queue because its blocks may have queued work on an
// earlier one. pending() locks a queue under the clock's mutex, so the clock must not be locked
// while a queue's mutex is held.
std::size_t ManualClock::run_until_idle() {
  std::size_t total = 0;
  for (;;) {
    ManualQueue* busy = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (auto* queue : queues_) {
        if (queue->pending() > 0) {
          busy = queue;
          break;
        }
      }
    }
    if (busy == nullptr) return total;
    total += busy->run_pending();
  }
}

void ManualClock::advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  for (;;) {
    run_until_idle();
    std::vector<Block> due;
    {
      std::lock_guard lock(mutex_);
      auto wake = timers_.next_wake();
      if (!wake || *wake > target) break;
      // A timer whose window ended in the past must not turn the clock back.
      now_ = std::max(now_, *wake);
      due = timers_.take_due(now_);
    }
    // Firing only queues the item. It runs at the top of the next pass, while the clock still
    // stands at this wake, and any timer it adds is considered before time moves again.
    for (auto& fire : due) fire();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }
  run_until_idle();
}

ManualQueue::ManualQueue(std::string label, ManualClock& clock)
    : label_(std::move(label)), clock_(clock) {
  clock_.attach(this);
}

ManualQueue::~ManualQueue() {
  clock_.detach(this);
}

void ManualQueue::async(Block block) {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(block));
}

void ManualQueue::at(Time deadline, Duration leeway, std::shared_ptr<WorkItem> item) {
  // A timer can outlast its queue. The token dies with the queue, so a late timer fails to lock it
  // and leaves the captured this untouched.
  std::weak_ptr<bool> alive = alive_;
  clock_.at(deadline, leeway, [this, alive, item = std::move(item)] {
    if (alive.lock()) async([item] { item->perform(); });
  });
}

void ManualQueue::sync(Block block) {
  if (is_current()) {
    std::fprintf(stderr, "dispatch: sync onto the current queue %s would deadlock\n",
                 label_.c_str());
    std::abort();
  }
  run_pending();
  const ManualQueue* previous = t_current;
  t_current = this;
  block();
  t_current = previous;
}

bool ManualQueue::is_current() const {
  return t_current == this;
}

std::size_t ManualQueue::run_pending() {
  const ManualQueue* previous = t_current;
  t_current = this;
  std::size_t ran = 0;
  for (;;) {
    Block block;
    {
      std::lock_guard lock(mutex_);
      if (blocks_.empty()) break;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    // Runs without the queue's mutex, so the block can queue more work here; the loop then picks
    // that up too.
    block();
    ++ran;
  }
  t_current = previous;
  return ran;
}

std::size_t ManualQueue::pending() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace veskar::dispatch
