#include "extension/udp_session_book.h"

#include <gtest/gtest.h>

namespace veskar::extension {
namespace {

using Time = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

TEST(UdpSessionBook, HoldsSixtyFourPeers) {
  UdpSessionBook<int> book;
  Time t0{};
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(book.full());
    book.add("198.51.100.1|" + std::to_string(i), i, t0);
  }
  EXPECT_TRUE(book.full());
  EXPECT_EQ(book.find("198.51.100.1|64"), nullptr);
  book.remove("198.51.100.1|3");
  EXPECT_FALSE(book.full());
}

// Sweeps every 15 s from the relay's start: a session ends between 60 and 75 s after its last
// datagram, whatever its phase against the sweeps.
TEST(UdpSessionBook, IdleSessionsEndBetweenSixtyAndSeventyFiveSeconds) {
  for (auto lastActive : {0s, 1s, 14s, 15s}) {
    UdpSessionBook<int> book;
    Time start{};
    book.add("k", 1, start + lastActive);
    std::chrono::seconds endedAfter{-1};
    for (auto sweep = kUdpSweepInterval; sweep <= 120s; sweep += kUdpSweepInterval) {
      auto idle = book.idle(start + sweep);
      if (idle.empty()) continue;
      endedAfter = sweep - lastActive;
      book.remove("k");
      break;
    }
    EXPECT_GT(endedAfter, 60s) << lastActive.count();
    EXPECT_LE(endedAfter, 75s) << lastActive.count();
  }
  // Traffic refreshes the time: a session active 59 s before a sweep survives it.
  UdpSessionBook<int> book;
  auto& e = book.add("k", 1, Time{});
  e.lastActive = Time{} + 16s;
  EXPECT_TRUE(book.idle(Time{} + 75s).empty());
  EXPECT_EQ(book.idle(Time{} + 77s), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace veskar::extension
