// Template part of withTimeLimit: the first of the operation, the timer and a cancellation to end
// resumes the waiter, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/runtime/task.h"

namespace veskar::app {

namespace detail {

// Races an operation, a timer and a cancellation over one shared FirstOf, where the first to call
// resume() sets the result and wakes the waiter. The losers hold the shared pointer too, so they
// can still end after the waiter has gone.
template <class T>
struct FirstOf {
  // Empty while undecided; once decided, the inner optional holds the value, or nothing for a
  // timeout or a cancellation.
  std::optional<std::optional<T>> result;
  Completion completion;
  void resume(std::optional<T> value) {
    if (result) return;
    result = std::move(value);
    completion.finish();
  }
};

template <class T>
QCoro::Task<> runOperation(std::shared_ptr<FirstOf<T>> first,
                           std::function<QCoro::Task<T>()> operation) {
  T value = co_await operation();
  first->resume(std::move(value));
}

template <class T>
QCoro::Task<> runTimer(std::shared_ptr<FirstOf<T>> first, AppClock* clock, double seconds) {
  co_await clock->sleep(seconds);
  first->resume(std::nullopt);
}

}  // namespace detail

template <class T>
QCoro::Task<std::optional<T>> withTimeLimit(AppClock& clock, double seconds,
                                            std::function<QCoro::Task<T>()> operation,
                                            CancelToken cancel) {
  if (cancel.cancelled()) co_return std::nullopt;
  auto first = std::make_shared<detail::FirstOf<T>>();
  // Kept in a variable so that the callback stays registered during the wait and is removed when
  // this coroutine ends.
  const auto registration = cancel.onCancel([first] { first->resume(std::nullopt); });
  // Started before the timer, so an operation that ends without suspending wins whatever the
  // limit.
  detail::runOperation<T>(first, std::move(operation));
  detail::runTimer<T>(first, &clock, seconds < 0 ? 0 : seconds);
  co_await first->completion.wait();
  co_return std::move(*first->result);
}

}  // namespace veskar::app
