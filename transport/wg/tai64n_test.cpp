/*
 * Checks the timestamp encoding against one known value, then its ordering over pairs of times
 * taken as offsets from a common base.
 */
#include "transport/wg/tai64n.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace veskar::wg {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(Tai64n, EncodesWhitenedTaiTime) {
  // 2020-01-01T00:00:00.123456789Z: 2^62 + 10 + Unix seconds, nanoseconds cut to 2^24 steps.
  const auto when = system_clock::time_point(seconds(1577836800) + nanoseconds(123456789));
  // The Unix seconds are 0x5e0be100, and adding 10 gives 5e0be10a. Of the nanoseconds, 0x075bcd15,
  // only the top byte 07 remains.
  EXPECT_EQ(hex_encode(tai64n(when)), "400000005e0be10a07000000");
}

TEST(Tai64n, OrdersAsTime) {
  const auto base = system_clock::time_point(seconds(1700000000));
  struct Case {
    nanoseconds a, b;
    bool a_after_b;
  } cases[] = {
      {nanoseconds(0), nanoseconds(0), false},
      {seconds(1), nanoseconds(0), true},
      {nanoseconds(0), seconds(1), false},
      {nanoseconds(1 << 24), nanoseconds(0), true},
      {nanoseconds((1 << 24) - 1), nanoseconds(0), false},          // same whitened step
      {seconds(256), seconds(255) + nanoseconds(999999999), true},  // carry across bytes
  };
  for (const auto& c : cases) {
    // In the last row the seconds end in f20a and f209, so they decide although b's nanosecond
    // bytes are the larger.
    EXPECT_EQ(tai64n_after(tai64n(base + c.a), tai64n(base + c.b)), c.a_after_b)
        << c.a.count() << " vs " << c.b.count();
  }
}

}  // namespace
}  // namespace veskar::wg
