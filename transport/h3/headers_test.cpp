// Request and response field sections: the checks that decide malformed messages.
#include "transport/h3/headers.h"

#include <gtest/gtest.h>

namespace veskar::h3 {
namespace {

// Runs the request and response parsers on small field lists. This well-formed extended CONNECT is
// the base: one test parses it and writes it back, and another derives most of its malformed cases
// by adding, removing or swapping a field. Response statuses and single value bytes are checked
// separately. A change to the base therefore affects both request tests.
Fields connect_ip() {
  return {{":method", "CONNECT"},
          {":protocol", "connect-ip"},
          {":scheme", "https"},
          {":authority", "relay.test:443"},
          {":path", "/.well-known/masque/ip/*/*/"},
          {"capsule-protocol", "?1"},
          {"veskar-token", "abc"}};
}

TEST(H3Headers, ExtendedConnectParses) {
  auto r = parse_request(connect_ip());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->method, "CONNECT");
  EXPECT_EQ(r->protocol, "connect-ip");
  EXPECT_EQ(r->header("veskar-token"), "abc");
  // The round trip compares order too, so the base must list its pseudo fields in the order
  // `request_fields` writes them.
  EXPECT_EQ(request_fields(*r), connect_ip());
}

TEST(H3Headers, MalformedRequests) {
  struct Case {
    const char* name;
    Fields fields;
  };
  // Both helpers take the list by value, so each case changes its own copy.
  auto with = [](Fields f, Field extra) {
    f.push_back(std::move(extra));
    return f;
  };
  auto without = [](Fields f, const char* name) {
    std::erase_if(f, [&](const Field& x) { return x.name == name; });
    return f;
  };
  Fields pseudo_late = connect_ip();
  // Swaps `:path` with `capsule-protocol`, which leaves a pseudo field behind a regular one while
  // all fields are still present.
  std::swap(pseudo_late[4], pseudo_late[5]);
  // Each case should break one rule. The NUL value gives its length of 3 explicitly, because a
  // string built from the bare literal would stop at the NUL and become a valid "a".
  const Case cases[] = {
      {"no method", without(connect_ip(), ":method")},
      {"no authority", without(connect_ip(), ":authority")},
      {"no path", without(connect_ip(), ":path")},
      {"duplicate path", with(connect_ip(), {":path", "/"})},
      {"unknown pseudo", with(connect_ip(), {":foo", "x"})},
      {"pseudo after regular", pseudo_late},
      {"upper-case name", with(connect_ip(), {"Veskar-Token", "x"})},
      {"connection field", with(connect_ip(), {"connection", "close"})},
      {"te gzip", with(connect_ip(), {"te", "gzip"})},
      {"line feed in value", with(connect_ip(), {"x-a", "a\nb"})},
      {"nul in value", with(connect_ip(), {"x-a", std::string("a\0b", 3)})},
      {"empty name", with(connect_ip(), {"", "x"})},
      {"protocol without connect",
       {{":method", "GET"}, {":protocol", "x"}, {":scheme", "https"}, {":path", "/"}}},
      {"classic connect with path",
       {{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.fields);
    ASSERT_FALSE(r.ok()) << c.name;
    // The code is the same for every case and the reason text is not compared, so a case refused
    // by a different rule would still pass.
    EXPECT_EQ(r.error().code, ErrorCode::MessageError) << c.name;
  }
  // The accepted counterparts: a classic CONNECT with only an authority, and `te` with the one
  // value allowed.
  EXPECT_TRUE(parse_request({{":method", "CONNECT"}, {":authority", "a:1"}}).ok());
  EXPECT_TRUE(
      parse_request({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"te", "trailers"}})
          .ok());
}

TEST(H3Headers, ResponseStatus) {
  struct Case {
    std::string status;
    int expected;  // 0: malformed
  };
  // 103 is accepted like any three-digit status; "099" has the right length but starts with 0.
  const Case cases[] = {{"200", 200}, {"501", 501}, {"103", 103}, {"20", 0},
                        {"2000", 0},  {"099", 0},   {"2x0", 0},   {"", 0}};
  for (const auto& c : cases) {
    auto r = parse_response({{":status", c.status}, {"server", "x"}});
    if (c.expected == 0) {
      EXPECT_FALSE(r.ok()) << c.status;
    } else {
      ASSERT_TRUE(r.ok()) << c.status;
      EXPECT_EQ(r->status, c.expected);
    }
  }
  // In turn: no status, a repeated one, and a request's pseudo field in a response.
  EXPECT_FALSE(parse_response({{"server", "x"}}).ok());
  EXPECT_FALSE(parse_response({{":status", "200"}, {":status", "200"}}).ok());
  EXPECT_FALSE(parse_response({{":status", "200"}, {":path", "/"}}).ok());
}

TEST(H3Headers, FieldValueBytes) {
  // Tab, space and bytes from 0x80 up are allowed.
  EXPECT_TRUE(is_valid_field_value("a\tb \x80\xff"));
  EXPECT_FALSE(is_valid_field_value("a\nb"));
  EXPECT_FALSE(is_valid_field_value("a\x7f"));
  // 0x1f is the highest byte refused below the space character, so this pins the edge of the
  // range.
  EXPECT_FALSE(is_valid_field_value(std::string_view("\x1f", 1)));
}

}  // namespace
}  // namespace veskar::h3
