// Work handed to a thread of its own in batches: producers add to the queued batch under one lock,
// the thread swaps it for the one it worked on last and works on it outside the lock. The thread
// is woken only when it sleeps, and nothing is allocated once both batches have grown. `Batch`
// has `empty()` and `clear()`.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace veskar {

template <class Batch>
class BatchHandoff {
 public:
  enum class AtStop { Drop, Finish };  // what becomes of a batch still queued at the stop

  BatchHandoff(std::function<void(Batch&)> work, AtStop at_stop)
      : work_(std::move(work)), at_stop_(at_stop), thread_([this] { run(); }) {}
  ~BatchHandoff() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  BatchHandoff(const BatchHandoff&) = delete;
  BatchHandoff& operator=(const BatchHandoff&) = delete;

  // Runs `add(queued)` under the lock and returns what it returns; false, without running it,
  // once the stop has begun.
  template <class Add>
  bool add(Add&& add) {
    bool added;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      added = add(queued_);
      wake = !queued_.empty() && std::exchange(waiting_, false);
    }
    if (wake) ready_.notify_one();
    return added;
  }

 private:
  void run() {
    Batch batch;
    for (;;) {
      bool last;
      {
        std::unique_lock lock(mutex_);
        batch.clear();
        while (queued_.empty() && !stopping_) {
          waiting_ = true;
          ready_.wait(lock);
        }
        last = stopping_;
        if (last && at_stop_ == AtStop::Drop) return;
        std::swap(batch, queued_);
      }
      if (!batch.empty()) work_(batch);
      if (last) return;
    }
  }

  std::function<void(Batch&)> work_;
  AtStop at_stop_;
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch queued_;  // guarded by mutex_
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace veskar
