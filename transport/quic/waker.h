// Wakes every coroutine waiting for "something changed" on one executor; each waiter then
// checks its own condition again. Waiters may be abandoned at any point.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace veskar::quic {

class Waker {
 public:
  // True when woken; false when the caller was cancelled, which the caller should take as the
  // end of its wait (without throwing: losing a race is the common case).
  asio::awaitable<bool> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    Registration registration{*this, &timer};
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  void notify() {
    for (auto* timer : waiters_) timer->cancel();
  }

 private:
  struct Registration {
    Waker& waker;
    asio::steady_timer* timer;
    Registration(Waker& w, asio::steady_timer* t) : waker(w), timer(t) {
      waker.waiters_.push_back(t);
    }
    ~Registration() { std::erase(waker.waiters_, timer); }
  };
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace veskar::quic
