// A deterministic clock and queues for tests: nothing runs until the test says so, and time moves
// only by advance(), so no test waits out a real 60 s or 900 s timer.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_heap.h"

namespace veskar::dispatch {

class ManualQueue;

class ManualClock {
 public:
  ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time now() const;
  // Moves time forward step by step to each deadline that falls due on the way, firing those
  // timers and running all work on the clock's queues at each step, then to now + d.
  void advance(Duration d);
  // Runs queued work on every queue of this clock until none is left; time stands still.
  // Returns the number of blocks run.
  std::size_t run_until_idle();

 private:
  friend class ManualQueue;
  void attach(ManualQueue* queue);
  void detach(ManualQueue* queue);
  void at(Time deadline, Duration leeway, Block fire);

  mutable std::mutex mutex_;
  Time now_;
  // Before the timers: a timer may hold the last reference to a queue, which detaches itself from
  // this list when the timers go.
  std::vector<ManualQueue*> queues_;
  TimerHeap timers_;
};

class ManualQueue final : public Queue {
 public:
  ManualQueue(std::string label, ManualClock& clock);
  ~ManualQueue() override;

  const std::string& label() const override { return label_; }
  Time now() const override { return clock_.now(); }
  void async(Block block) override;
  void at(Time deadline, Duration leeway, std::shared_ptr<WorkItem> item) override;
  // Runs what is queued, then the block, on the caller's thread.
  void sync(Block block) override;
  bool is_current() const override;
  using Queue::after;
  using Queue::async;

  // Runs queued blocks (and blocks they queue) until none is left; returns how many ran.
  std::size_t run_pending();
  std::size_t pending() const;
  ManualClock& clock() { return clock_; }

 private:
  std::string label_;
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::deque<Block> blocks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar::dispatch
