// The datagram ring keeps order across growth and wrap-around, and keeps to its byte budget by
// dropping the oldest.
#include "transport/quic/datagram_queue.h"

#include <gtest/gtest.h>

namespace veskar::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes front(const DatagramQueue& q) {
  return Bytes(q.front().begin(), q.front().end());
}

// Datagram n: its number's low byte, then n % 7 more of it.
Bytes datagram(std::size_t n) {
  return Bytes(1 + n % 7, static_cast<std::uint8_t>(n));
}

TEST(DatagramQueue, KeepsOrderThroughWrapAndGrowth) {
  DatagramQueue q(1 << 20);
  std::size_t next_in = 0, next_out = 0;
  // Interleaved pushes and pops wrap the ring; bursts of pushes make it grow.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 40; ++i, ++next_in) {
      const Bytes d = datagram(next_in);
      q.push(std::span(d).first(1), std::span(d).subspan(1));
    }
    for (int i = 0; i < round % 23 && !q.empty(); ++i, ++next_out) {
      ASSERT_EQ(front(q), datagram(next_out)) << "round " << round;
      q.pop();
    }
  }
  std::size_t bytes = 0;
  for (std::size_t n = next_out; n != next_in; ++n) bytes += datagram(n).size();
  EXPECT_EQ(q.size(), next_in - next_out);
  EXPECT_EQ(q.bytes(), bytes);
}

TEST(DatagramQueue, OldestGiveWayToTheBudget) {
  DatagramQueue q(10);
  q.push(Bytes{1, 1, 1, 1});
  q.push(Bytes{2, 2, 2, 2});
  q.push(Bytes{3, 3}, Bytes{3, 3});
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(front(q), (Bytes{2, 2, 2, 2}));
  // Larger than the budget alone: it is kept, everything older goes.
  q.push(Bytes(12, 4));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 12u);
  q.pop();
  EXPECT_TRUE(q.empty());
  q.pop();  // nothing to pop: nothing happens
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace veskar::quic
