/*
 * Runs address text through parse and to_string, and addresses through a socket structure and
 * back. Each text case gives an input and the exact output expected, so both parsing and the
 * choice of the shortened zero run are covered.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace veskar {
namespace {

TEST(IpAddress, Rfc5952TextForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},           // longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},         // first run on a tie
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero field stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible: no dotted tail
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
  };
  // The parse is asserted because the next line dereferences the optional; the input text is added
  // to a failure to tell the rows apart.
  for (const auto& c : cases) {
    auto addr = IpAddress::parse(c.in);
    ASSERT_TRUE(addr.has_value()) << c.in;
    EXPECT_EQ(addr->to_string(), c.out) << c.in;
  }
}

TEST(IpAddress, RefusesNonAddresses) {
  for (const char* text : {"", "1.2.3", "1.2.3.256", "01.2.3.4x", "[::1]", "::1%eth0",
                           "10.0.0.0/8", "1:2:3:4:5:6:7:8:9", "example.com", " 1.2.3.4"}) {
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
  }
}

TEST(IpAddress, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.7", "2001:db8::7"}) {
    auto addr = IpAddress::parse(text).value();
    // Left uninitialised on purpose of the round trip: to_sockaddr clears the whole structure
    // before filling it.
    sockaddr_storage ss;
    addr.to_sockaddr(4433, ss);
    // Starts at a value other than 4433, so the check fails if from_sockaddr does not set it.
    std::uint16_t port = 0;
    EXPECT_EQ(IpAddress::from_sockaddr(ss, &port), addr);
    EXPECT_EQ(port, 4433);
  }
}

}  // namespace
}  // namespace veskar
