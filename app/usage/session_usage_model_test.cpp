// The live card's model on a manual clock: which card shows, when polling runs, and the figures
// after readings arrive through the reader.
#include "app/usage/session_usage_model.h"

#include <deque>

#include <gtest/gtest.h>
#include <QCoreApplication>

namespace veskar {
namespace {

TunnelSnapshot snapshotIn(TunnelSnapshot::Phase phase, std::optional<SessionUsage> usage = {}) {
  TunnelSnapshot s;
  s.phase = phase;
  s.sessionUsage = usage;
  return s;
}

class SessionUsageModelTest : public ::testing::Test {
 protected:
  // A polling task asleep on the manual clock ends only when time moves: stop it so it ends.
  void TearDown() override {
    model_.setActive(false);
    clock_.advance(1);
    app::drainMainLoop();
    EXPECT_EQ(clock_.pending(), 0u);
  }

  QCoro::Task<std::optional<SessionUsage>> next() {
    ++requests_;
    if (replies_.empty()) co_return std::nullopt;
    auto reply = replies_.front();
    replies_.pop_front();
    co_return reply;
  }

  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  std::deque<std::optional<SessionUsage>> replies_;
  int requests_ = 0;
  app::ManualAppClock clock_;
  SessionUsageModel model_{[this] { return next(); }, clock_};
};

TEST_F(SessionUsageModelTest, WhichCardShows) {
  using P = TunnelSnapshot::Phase;
  const struct {
    TunnelSnapshot snapshot;
    const char* mode;
  } cases[] = {
      {snapshotIn(P::idle), ""},
      {snapshotIn(P::idle, SessionUsage{}), ""},
      {snapshotIn(P::failed, SessionUsage{.txBytes = 5}), "last"},
      {snapshotIn(P::blocking), "live"},
      {snapshotIn(P::racing), "live"},
      {snapshotIn(P::connected), "live"},
  };
  for (const auto& c : cases) {
    model_.setSnapshot(c.snapshot);
    EXPECT_EQ(model_.mode(), c.mode);
    EXPECT_EQ(model_.polling(), c.snapshot.isOn());
  }
  model_.setSnapshot(snapshotIn(P::idle, SessionUsage{.txBytes = 1500, .rxBytes = 0}));
  EXPECT_EQ(model_.uploadTotal(), "2 KB");
  EXPECT_EQ(model_.downloadTotal(), "0 bytes");
}

TEST_F(SessionUsageModelTest, PollsOnceASecondWhileOnAndActive) {
  replies_ = {SessionUsage{.rxBytes = 100}, std::nullopt, SessionUsage{.rxBytes = 2100}};
  model_.setSnapshot(snapshotIn(TunnelSnapshot::Phase::connected));
  app::drainMainLoop();
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(model_.downloadTotal(), "100 bytes");
  EXPECT_EQ(model_.downloadRate(), "0 bytes/s");

  clock_.advance(1);  // no reply: figures stay
  app::drainMainLoop();
  EXPECT_EQ(requests_, 2);
  clock_.advance(1);
  app::drainMainLoop();
  EXPECT_EQ(requests_, 3);
  EXPECT_EQ(model_.downloadTotal(), "2 KB");
  EXPECT_EQ(model_.downloadRate(), "1 KB/s");
  EXPECT_EQ(model_.downloadPoints().size(), 1);

  // In the background no readings are made; back in front the chart starts again.
  model_.setActive(false);
  EXPECT_FALSE(model_.polling());
  clock_.advance(5);
  app::drainMainLoop();
  EXPECT_EQ(requests_, 3);
  model_.setActive(true);
  EXPECT_TRUE(model_.sampler().samples().empty());
  EXPECT_EQ(model_.downloadTotal(), "2 KB");
}

}  // namespace
}  // namespace veskar
