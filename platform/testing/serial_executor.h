// A serial executor on its own thread for tests of code that delivers on an executor, with
// waits on conditions instead of sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veskar::testing {

class SerialExecutor {
 public:
  SerialExecutor() : thread_([this] { run(); }) {}
  ~SerialExecutor() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Notifies under the lock: a waiter that sees the block done may destroy this executor as
  // soon as it can take the lock, and a poster's thread may still be running then.
  void post(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
    cv_.notify_all();
  }
  // As a notify::Executor.
  std::function<void(std::function<void()>)> executor() {
    return [this](std::function<void()> block) { post(std::move(block)); };
  }
  std::thread::id thread_id() const { return thread_.get_id(); }

  // Waits until `done` holds, checked on the executor's thread after each block.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(); });
  }
  // Runs `f` under the executor's lock, for reading state its blocks write.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto block = std::move(queue_.front());
      queue_.pop_front();
      block();  // runs under the lock, so tests read state consistently
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace veskar::testing
