// Request paths of CONNECT-IP, including percent-encoding of prefix targets.
#include "transport/capsule/connect_ip_request.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

// Builds a request for each kind of target and compares to_path() with the literal path expected.
TEST(ConnectIpRequest, Paths) {
  struct Case {
    ConnectIpRequest request;
    std::string path;
  };
  // The last row sets protocol 0, which must print as 0; only an empty optional gives "*".
  const Case cases[] = {
      {{IpTarget{IpTarget::Any{}}, std::nullopt}, "/.well-known/masque/ip/*/*/"},
      {{IpTarget{IpTarget::Prefix{*IpAddress::parse("192.0.2.0"), 24}}, 17},
       "/.well-known/masque/ip/192.0.2.0%2F24/17/"},
      {{IpTarget{IpTarget::Prefix{*IpAddress::parse("2001:db8::"), 32}}, std::nullopt},
       "/.well-known/masque/ip/2001%3Adb8%3A%3A%2F32/*/"},
      {{IpTarget{IpTarget::Hostname{"example.com"}}, 0}, "/.well-known/masque/ip/example.com/0/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.to_path(), c.path);
  // A default request holds Any, the variant's first alternative, and no protocol.
  EXPECT_EQ(ConnectIpRequest{}.to_path(), kConnectIpAnyPath);
}

}  // namespace
}  // namespace veskar
