// The application's time: the wall clock and sleeps of main-thread tasks, behind one seam so
// tests can move time by hand instead of waiting out real timers.
#pragma once

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/runtime/task.h"
#include "platform/clock.h"

namespace veskar::app {

class AppClock {
 public:
  virtual ~AppClock() = default;
  virtual Date now() const = 0;
  // Ends after `seconds` (zero or less: on the next turn of the main loop).
  virtual QCoro::Task<> sleep(double seconds) = 0;
};

class SystemAppClock final : public AppClock {
 public:
  Date now() const override { return veskar::now(); }
  QCoro::Task<> sleep(double seconds) override;
};

// Time moves only through advance(); sleepers whose deadline is reached resume in deadline order
// (then in the order they began), each followed by the main-loop work it posted.
class ManualAppClock final : public AppClock {
 public:
  explicit ManualAppClock(Date start = Date::since1970(1'800'000'000)) : now_(start) {}
  Date now() const override { return now_; }
  QCoro::Task<> sleep(double seconds) override;

  void advance(double seconds);
  // Sleeps not yet ended.
  std::size_t pending() const { return sleepers_.size(); }

 private:
  struct Awaiter {
    ManualAppClock* clock;
    Date deadline;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const;
    void await_resume() const noexcept {}
  };
  Date now_;
  std::uint64_t order_ = 0;
  std::map<std::pair<Date, std::uint64_t>, std::coroutine_handle<>> sleepers_;
};

// Runs posted main-loop work until nothing is left (tests).
void drainMainLoop();

// `operation` raced against `seconds` on `clock`: its value, or nothing when the time ran out or
// `cancel` was cancelled first. Neither side is stopped: a late value is dropped and the timer
// runs out regardless (an operation that can stop early takes the token itself).
template <class T>
QCoro::Task<std::optional<T>> withTimeLimit(AppClock& clock, double seconds,
                                            std::function<QCoro::Task<T>()> operation,
                                            CancelToken cancel = {});
// The same for an operation without a value: true when it ended in time.
QCoro::Task<bool> withTimeLimit(AppClock& clock, double seconds,
                                std::function<QCoro::Task<>()> operation);

}  // namespace veskar::app

#include "app/runtime/time_limit_impl.h"
