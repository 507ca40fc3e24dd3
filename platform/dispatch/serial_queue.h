// Real queues: a concurrent pool of threads and serial queues that run on their own thread or on
// a pool they target. Each pool keeps the deadlines of its queues.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace veskar::dispatch {

// Runs blocks on up to `width` threads at once. Serial queues may target it.
class ConcurrentPool {
 public:
  ConcurrentPool(std::string label, std::size_t width);
  // Runs what was queued before, then joins the threads; pending deadlines are dropped.
  ~ConcurrentPool();
  ConcurrentPool(const ConcurrentPool&) = delete;
  ConcurrentPool& operator=(const ConcurrentPool&) = delete;

  const std::string& label() const;
  void async(Block block);
  void at(Time deadline, Duration leeway, Block fire);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SerialQueue final : public Queue {
 public:
  // A queue on its own thread.
  explicit SerialQueue(std::string label);
  // A queue whose blocks run on `target`'s threads, still one at a time. The pool must outlive
  // the queue.
  SerialQueue(std::string label, std::shared_ptr<ConcurrentPool> target);
  // Runs the blocks already queued (not pending deadlines), then returns. Must not be called
  // from the queue itself.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const override;
  Time now() const override { return Clock::now(); }
  void async(Block block) override;
  void at(Time deadline, Duration leeway, std::shared_ptr<WorkItem> item) override;
  void sync(Block block) override;
  bool is_current() const override;
  using Queue::after;
  using Queue::async;

  struct Core;

 private:
  std::shared_ptr<ConcurrentPool> pool_;
  std::shared_ptr<Core> core_;
};

}  // namespace veskar::dispatch
