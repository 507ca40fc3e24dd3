// Main-thread tasks, the manual clock, time limits and published values.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtime/app_clock.h"
#include "app/runtime/published.h"
#include "app/runtime/task.h"

namespace veskar::app {
namespace {

// Exercises tasks, cancel tokens, time limits and published values without real waiting. Time
// stands still until a test calls advance(), which resumes the due sleepers and runs the work they
// post, so the expected order of events is exact. Where no time has to pass, drainMainLoop() alone
// delivers what was posted.
TEST(TaskTest, CancelledSleeperDoesNothingAndWaitersResumeInOrder) {
  ManualAppClock clock;
  std::vector<std::string> events;
  auto sleeper = [&](std::string name, double seconds) {
    return spawn([&, name, seconds](CancelToken token) -> QCoro::Task<> {
      co_await clock.sleep(seconds);
      if (token.cancelled()) co_return;
      events.push_back(name);
    });
  };
  auto a = sleeper("a", 0.3);
  auto b = sleeper("b", 0.3);
  auto c = sleeper("c", 0.1);
  // Only sets the flag: a stays asleep until 0.3, then sees its token and returns without an
  // event.
  a.cancel();
  clock.advance(0.2);
  EXPECT_EQ(events, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(b.done());
  // Two waiters on one task both resume once it ends.
  int waited = 0;
  for (int i = 0; i < 2; ++i) {
    // The handle is captured by copy and shares its completion with the outer b, which is still
    // asleep, so both tasks suspend here.
    spawn([&, b](CancelToken) -> QCoro::Task<> {
      co_await b.wait();
      ++waited;
    });
  }
  // Waking b finishes its completion, which posts the two waiters; advance() drains them before it
  // returns.
  clock.advance(0.1);
  EXPECT_EQ(events, (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(a.done());
  EXPECT_EQ(waited, 2);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(TaskTest, SpawnLaterRunsAfterTheCallerReturns) {
  std::vector<int> order;
  spawnLater([&](CancelToken) -> QCoro::Task<> {
    order.push_back(2);
    co_return;
  });
  order.push_back(1);
  // Until here the body has only been posted, so 1 is already in the list when it pushes 2.
  drainMainLoop();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TaskTest, CancelRunsTheCallbacksStillRegisteredOnce) {
  CancelToken token;
  std::vector<std::string> ran;
  auto kept = token.onCancel([&] { ran.push_back("kept"); });
  {
    // The registration dies with this block and takes its callback off the token.
    auto dropped = token.onCancel([&] { ran.push_back("dropped"); });
  }
  auto moved = token.onCancel([&] { ran.push_back("moved"); });
  // The move hands over the id and leaves 0 behind, so destroying the emptied registration does
  // not unregister the callback.
  CancelToken::Registration target = std::move(moved);
  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, (std::vector<std::string>{"kept", "moved"}));
  auto late = token.onCancel([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late") << "an already cancelled token calls at once";
}

TEST(TimeLimitTest, CancelEndsTheWaitAtOnce) {
  ManualAppClock clock;
  CancelToken cancel;
  // The outer optional tells whether the task got its answer at all, the inner one is that answer.
  std::optional<std::optional<int>> result;
  spawn([&](CancelToken) -> QCoro::Task<> {
    auto slow = [&]() -> QCoro::Task<int> {
      co_await clock.sleep(5);
      co_return 7;
    };
    result = co_await withTimeLimit<int>(clock, 6, slow, cancel);
  });
  cancel.cancel();
  // cancel() settles the result at once, but the waiter is resumed by a posted block, which needs
  // a turn of the loop.
  drainMainLoop();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  // Lets the operation (due at 5) and the timer (due at 6) run out while the clock they use still
  // exists; both results come too late and are dropped.
  clock.advance(10);
}

TEST(TimeLimitTest, FirstOfOperationAndTimerWins) {
  ManualAppClock clock;
  struct Row {
    double operationTakes;
    double limit;
    std::optional<int> expected;
  };
  // In the third row the operation ends inline before the timer is started, so it wins even with a
  // limit of 0. In the fourth, -3 is treated as 0 and the timer ends before the operation's 1
  // second.
  for (const Row& row :
       {Row{1, 6, 7}, Row{7, 6, std::nullopt}, Row{0, 0, 7}, Row{1, -3, std::nullopt}}) {
    std::optional<std::optional<int>> result;
    spawn([&](CancelToken) -> QCoro::Task<> {
      auto wait = [&]() -> QCoro::Task<int> {
        if (row.operationTakes > 0) co_await clock.sleep(row.operationTakes);
        co_return 7;
      };
      auto value = co_await withTimeLimit<int>(clock, row.limit, wait);
      result = value;
    });
    clock.advance(10);
    ASSERT_TRUE(result.has_value()) << row.operationTakes << " " << row.limit;
    EXPECT_EQ(*result, row.expected) << row.operationTakes << " " << row.limit;
  }
}

TEST(PublishedTest, ObserversRunAfterEveryAssignmentWithThePreviousValue) {
  Published<int> value(1);
  std::vector<std::pair<int, int>> seen;  // previous, current
  auto token =
      value.observe([&](const int& previous) { seen.emplace_back(previous, value.get()); });
  value = 2;
  // Assigning an equal value still notifies, hence the pair {2, 2} below.
  value = 2;
  value.unobserve(token);
  value = 3;
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
}

}  // namespace
}  // namespace veskar::app
