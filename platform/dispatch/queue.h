// Serial work queues in the manner the providers expect of the system: blocks run one at a time in
// the order queued, delayed blocks and timers with a leeway, cancellable work items, and `sync`
// from another queue. Real queues run on threads; tests use the manual clock and queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veskar::dispatch {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using Block = std::function<void()>;

// A block that can be cancelled until it starts. Performing it twice runs it once.
class WorkItem {
 public:
  explicit WorkItem(Block block) : block_(std::move(block)) {}
  static std::shared_ptr<WorkItem> make(Block block) {
    return std::make_shared<WorkItem>(std::move(block));
  }
  // A cancelled item never starts; one already running finishes.
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  void perform();

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> performed_{false};
  Block block_;
};

class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const = 0;
  // The time base of this queue's deadlines (steady clock, or the manual clock in tests).
  virtual Time now() const = 0;
  virtual void async(Block block) = 0;
  // Runs `item` on this queue no earlier than `deadline` and, when nothing else holds the queue,
  // no later than `deadline + leeway`; timers whose windows overlap fire together.
  virtual void at(Time deadline, Duration leeway, std::shared_ptr<WorkItem> item) = 0;
  // Runs `block` on this queue and waits for it. Calling it from this queue is a programming
  // error and aborts (it could only deadlock).
  virtual void sync(Block block) = 0;
  // True while the calling thread runs a block of this queue.
  virtual bool is_current() const = 0;

  void async(std::shared_ptr<WorkItem> item) {
    async([item = std::move(item)] { item->perform(); });
  }
  void after(Duration delay, std::shared_ptr<WorkItem> item, Duration leeway = Duration::zero()) {
    at(now() + delay, leeway, std::move(item));
  }
  std::shared_ptr<WorkItem> after(Duration delay, Block block, Duration leeway = Duration::zero()) {
    auto item = WorkItem::make(std::move(block));
    after(delay, item, leeway);
    return item;
  }
  // This queue as an executor for layers that take one (notify observers, the client library).
  std::function<void(std::function<void()>)> executor() {
    return [this](std::function<void()> block) { async(std::move(block)); };
  }
};

// Seconds as a Duration, for readable call sites: after(seconds(2.5), ...).
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace veskar::dispatch
