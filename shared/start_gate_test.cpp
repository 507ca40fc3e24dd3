/*
 * Checks the start decisions as plain functions of their arguments, with no clock or network
 * involved. Retry pacing is tested around each point where its formula changes, and the yes-or-no
 * rules by changing conditions around a deciding case.
 */
#include "shared/start_gate.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(StartGate, NextBlockRetry) {
  struct Row {
    double after, want;
  } rows[] = {{-3, 1}, {0, 1}, {0.5, 5}, {4.99, 5}, {5, 10}, {29, 58}, {30, 60}, {100, 60}};
  for (const auto& row : rows) {
    EXPECT_EQ(StartGate::nextBlockRetry(row.after), row.want) << row.after;
  }
}

TEST(StartGate, Decisions) {
  EXPECT_TRUE(StartGate::useStoredTokens(true, false));
  EXPECT_FALSE(StartGate::useStoredTokens(true, true));
  EXPECT_FALSE(StartGate::useStoredTokens(false, false));

  struct Row {
    // Only the first row waits: a request is in flight and neither other condition lets the start
    // go ahead.
    bool wg, tokens, inFlight, want;
  } rows[] = {{false, false, true, false},
              {false, false, false, true},
              {true, false, true, true},
              {false, true, true, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(StartGate::connectNow(row.wg, row.tokens, row.inFlight), row.want);
  }

  // All three conditions must hold; each line below breaks exactly one of them.
  EXPECT_TRUE(StartGate::fetchAfterStoredTokensFailed(true, false, true));
  EXPECT_FALSE(StartGate::fetchAfterStoredTokensFailed(true, true, true));
  EXPECT_FALSE(StartGate::fetchAfterStoredTokensFailed(true, false, false));
  EXPECT_FALSE(StartGate::fetchAfterStoredTokensFailed(false, false, true));

  EXPECT_TRUE(StartGate::shouldRestartRequest(0, true, false));
  EXPECT_FALSE(StartGate::shouldRestartRequest(1, true, false));
  EXPECT_FALSE(StartGate::shouldRestartRequest(0, false, false));
  EXPECT_FALSE(StartGate::shouldRestartRequest(0, true, true));
  EXPECT_TRUE(StartGate::restartsStalledRequest(true));
  EXPECT_EQ(StartGate::tokenWait, 6);
  EXPECT_EQ(StartGate::requestStalledAfter, 2.5);
}

}  // namespace
}  // namespace veskar
