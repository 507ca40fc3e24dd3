// Prefix parsing of the settings record.
#include "platform/net/tunnel_network_settings.h"

#include <gtest/gtest.h>

namespace veskar::net {
namespace {

// Parses a table of texts and compares the printed result, so each accepted case runs to_string as
// well; the default routes are checked the same way. "FD00:0::2/64" shows that the address is
// printed in its short lower-case form, not as it was typed.
TEST(IpPrefixTest, ParsesAddressesWithLengthsOfTheirFamily) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"10.64.0.2/32", "10.64.0.2/32"},
      {"10.0.0.1/0", "10.0.0.1/0"},
      {"fd00::2/128", "fd00::2/128"},
      {"FD00:0::2/64", "fd00::2/64"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1/33", nullptr},
      {"fd00::2/129", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/3x", nullptr},
      {"10.0.0.1/-1", nullptr},
      {"host/24", nullptr},
      {"/24", nullptr},
  };
  for (const auto& c : cases) {
    auto prefix = IpPrefix::parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(prefix.has_value()) << c.in;
    } else {
      // ASSERT rather than EXPECT: the test must stop before an empty optional is dereferenced.
      ASSERT_TRUE(prefix.has_value()) << c.in;
      EXPECT_EQ(prefix->to_string(), c.out) << c.in;
    }
  }
}

TEST(IpPrefixTest, DefaultRoutes) {
  EXPECT_EQ(IpPrefix::default_route(IpAddress::Family::V4).to_string(), "0.0.0.0/0");
  EXPECT_EQ(IpPrefix::default_route(IpAddress::Family::V6).to_string(), "::/0");
  EXPECT_TRUE(IpPrefix::default_route(IpAddress::Family::V6).is_default());
}

}  // namespace
}  // namespace veskar::net
