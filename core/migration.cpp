// Migration bounded by its window: migrate() raced against a timer.
#include "core/migration.h"

#include <asio/experimental/parallel_group.hpp>

namespace veskar {

namespace {
asio::awaitable<bool> migrate_once(std::shared_ptr<Migrator> migrator) {
  auto done = co_await migrator->migrate();
  co_return done.ok();
}
}  // namespace

asio::awaitable<bool> run_migration(std::shared_ptr<Migrator> migrator,
                                    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // The first to finish cancels the other, and the wait resumes only once both have ended, so the
  // captured locals outlive them.
  auto [order, migrate_error, migrated, timer_error] =
      co_await asio::experimental::make_parallel_group(
          [&](auto token) { return asio::co_spawn(ex, migrate_once(migrator), token); },
          [&](auto token) { return timer.async_wait(token); })
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is 0 when the migration finished first and 1 when the timer did; a success that comes
  // after the timer still gives false.
  co_return order[0] == 0 && !migrate_error && migrated;
}

}  // namespace veskar
