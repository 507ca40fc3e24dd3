// Wakes one coroutine on the runtime from any thread; a notification before the wait is kept.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>

namespace veskar {

// Throws operation_aborted: how a cancelled coroutine that cannot return a value ends.
[[noreturn]] void throw_cancelled();

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  // Any thread.
  void notify();
  // Runtime thread only; true once notified since the last return, false when the caller was
  // cancelled (without throwing: a cancelled wait is the common case when it loses a race).
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> waiting_{false};
};

}  // namespace veskar
