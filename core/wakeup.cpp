// Cross-thread wakeup built on a timer that is cancelled on the runtime thread.
#include "core/wakeup.h"

#include <asio/experimental/as_tuple.hpp>

namespace veskar {

void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted);
}

void Wakeup::notify() {
  if (pending_.exchange(true)) return;
  if (!waiting_.load()) return;
  // The timer belongs to the runtime thread: cancel it there.
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_.cancel();
  });
}

asio::awaitable<bool> Wakeup::wait() {
  struct Waiting {
    std::atomic<bool>& flag;
    ~Waiting() { flag.store(false); }
  } waiting{waiting_};
  waiting_.store(true);
  while (!pending_.exchange(false)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    // Woken by notify() or by the caller's cancellation.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

}  // namespace veskar
