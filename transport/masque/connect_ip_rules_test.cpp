// CONNECT-IP request rules: status table, token header check and IPv6 literal hosts.
#include "transport/masque/connect_ip_rules.h"

#include <gtest/gtest.h>

namespace veskar::masque {
namespace {

// Checks the request rules through tables and literal values: status to error kind, token bytes,
// and how hosts are written for URIs and TLS. The functions under test keep no state, so the rows
// are independent and their order is free. The statuses 402, 404 and 406 lie between the refusal
// codes and 204 lies next to 200, which catches a rule that judges by range.
TEST(ConnectIpRules, StatusTable) {
  struct Case {
    int status;
    std::optional<TransportError::Kind> error;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {401, TransportError::AuthRejected},
      {403, TransportError::AuthRejected},
      {405, TransportError::AuthRejected},
      {407, TransportError::AuthRejected},
      {501, TransportError::Unsupported},
      {204, TransportError::Unreachable},
      {402, TransportError::Unreachable},
      {404, TransportError::Unreachable},
      {406, TransportError::Unreachable},
      {500, TransportError::Unreachable},
  };
  for (const auto& c : cases) {
    auto judged = judge_status(c.status);
    EXPECT_EQ(judged.ok(), !c.error) << c.status;
    // The error is read only if the row expects one and the call gave one; a mismatch is already
    // reported above.
    if (c.error && !judged.ok()) {
      EXPECT_EQ(judged.error().kind, *c.error) << c.status;
    }
  }
}

TEST(ConnectIpRules, TokenHeaderValues) {
  EXPECT_TRUE(valid_token_header("eyJjbGFzcyI6InN0YW5kYXJkIn0"));
  // Tab is the one control byte allowed, and bytes from 0x80 up must pass whether or not char is
  // signed.
  EXPECT_TRUE(valid_token_header("with\ttab and \x80\xff high bytes"));
  EXPECT_TRUE(valid_token_header(""));
  EXPECT_FALSE(valid_token_header("line\nfeed"));
  EXPECT_FALSE(valid_token_header("carriage\rreturn"));
  // The length of 8 is given because a view made from the literal alone would stop at the NUL and
  // hold just "nul", which is valid.
  EXPECT_FALSE(valid_token_header(std::string_view("nul\0byte", 8)));
  EXPECT_FALSE(valid_token_header("del\x7f"));
}

TEST(ConnectIpRules, HostsInUriAndTls) {
  struct Case {
    const char* host;
    const char* authority;
    const char* server_name;
  };
  // The last two rows give the same IPv6 address bare and in brackets and expect equal results, so
  // callers may pass either form.
  const Case cases[] = {
      {"relay.example.net", "relay.example.net:443", "relay.example.net"},
      {"192.0.2.7", "192.0.2.7:443", "192.0.2.7"},
      {"2001:db8::7", "[2001:db8::7]:443", "2001:db8::7"},
      {"[2001:db8::7]", "[2001:db8::7]:443", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority(c.host, 443), c.authority);
    EXPECT_EQ(server_name(c.host), c.server_name);
  }
  // Another port than in the table shows that the number comes from the argument.
  EXPECT_EQ(uri("2001:db8::7", 8443, "/.well-known/masque/ip/*/*/"),
            "https://[2001:db8::7]:8443/.well-known/masque/ip/*/*/");

  const auto headers = connect_ip_headers("2001:db8::7", 443, "tok");
  const Headers want = {{":method", "CONNECT"},
                        {":protocol", "connect-ip"},
                        {":scheme", "https"},
                        {":authority", "[2001:db8::7]:443"},
                        {":path", "/.well-known/masque/ip/*/*/"},
                        {"capsule-protocol", "?1"},
                        {"veskar-token", "tok"}};
  // Comparing the whole list fixes the order of the headers too, not just their presence.
  EXPECT_EQ(headers, want);
}

}  // namespace
}  // namespace veskar::masque
