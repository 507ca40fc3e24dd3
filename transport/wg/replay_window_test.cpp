#include "transport/wg/replay_window.h"

#include <gtest/gtest.h>

#include "transport/wg/timers.h"

namespace veskar::wg {
namespace {

constexpr std::uint64_t W = ReplayWindow::kSize;

TEST(ReplayWindow, Sequence) {
  // Fed in order to one window; each row says whether that counter is accepted.
  struct Step {
    std::uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},   // the first counter
      {0, false},  // replay
      {1, true},
      {3, true},  // a gap
      {2, true},  // fills the gap
      {2, false},
      {63, true},
      {64, true},  // both sides of a word boundary
      {65, true},
      {W + 1, true},  // jump: 0 now falls outside the window
      {0, false},     // too old
      {1, false},     // exactly kSize behind the newest: too old
      {2, false},     // seen before, still inside
      {4, true},      // unseen and inside
      {W + 1, false},
      {W, true},
      {5 * W, true},      // a jump clearing the whole ring
      {4 * W + 1, true},  // just inside after the jump
      {4 * W, false},     // just outside
      {5 * W - 1, true},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},  // the message limit
      {~std::uint64_t{0}, false},
      {kRejectAfterMessages - 2, true},
      {kRejectAfterMessages - 1, false},
  };
  ReplayWindow window;
  int row = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(window.check(step.counter), step.accepted) << "row " << row;
    EXPECT_EQ(window.accept(step.counter), step.accepted) << "row " << row;
    ++row;
  }
}

TEST(ReplayWindow, AnyOrderInsideTheWindow) {
  ReplayWindow window;
  ASSERT_TRUE(window.accept(2 * W));
  // Every counter of the window once, newest first, then none a second time.
  for (std::uint64_t c = 2 * W - 1; c > W; --c) ASSERT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = W + 1; c <= 2 * W; ++c) ASSERT_FALSE(window.check(c)) << c;
  EXPECT_FALSE(window.accept(W));
}

TEST(ReplayWindow, CheckChangesNothing) {
  ReplayWindow window;
  EXPECT_TRUE(window.check(10 * W));
  EXPECT_TRUE(window.accept(0));  // still fresh: the check above did not advance the window
}

}  // namespace
}  // namespace veskar::wg
