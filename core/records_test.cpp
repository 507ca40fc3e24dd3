/*
 * Checks the JSON readers and the issuer key writer against literal texts. Two small builders wrap
 * an endpoint text into a relay and a relay text into a whole directory, so even a rule about a
 * single port number is tested through read_directory and all the nested readers below it. A table
 * covers what is accepted or refused; the other tests compare the resulting fields and a
 * write-and-read round trip.
 */
#include "core/records.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

// A relay around one endpoint text, so each row shows only what it varies.
std::string relay_with(const std::string& endpoint, const std::string& extra = "") {
  return R"({"id":"se-sto-1","country":"se","city":"sto","hosting":"cloud_vm","endpoints":[)" +
         endpoint + R"(],"weight":5)" + extra + "}";
}

// The argument is pasted between the brackets unchanged. It can therefore be a relay in array
// form, or several relays joined by commas.
std::string directory_with(const std::string& relay) {
  return R"({"schema_version":1,"serial":7,"expires_at":1900000000,"relays":[)" + relay +
         R"(],"issuer_keys":[]})";
}

TEST(ServiceRecords, StrictReadingTable) {
  struct Case {
    const char* name;
    std::string json;  // a whole Directory text
    bool ok;
  };
  // The shortest valid endpoint, with just the three required fields. Rows that test the relay or
  // the surrounding text reuse it, so a refusal there cannot come from the endpoint.
  const std::string ep = R"({"transport":"wg","host":"r.example","port":51820})";
  // Most rows differ from valid input in one respect. The numeric rows sit on both sides of a
  // limit: 65535 and 65536 for a port, 18446744073709551615 and one more for the 64-bit serial,
  // and 4294967296 as the first value too large for 32 bits. 443.0 and 4.43e2 are refused although
  // both equal a whole number. The invalid UTF-8 row puts 0x28 where 0xC3 needs a continuation
  // byte, under an unknown key, showing that skipped values still have to be well formed.
  const Case cases[] = {
      {"minimal endpoint", directory_with(relay_with(ep)), true},
      {"nulls for optionals",
       directory_with(relay_with(
           R"({"transport":"wg","host":"h","port":1,"port_range_end":null,"wg_public_key":null})")),
       true},
      {"null addrs",
       directory_with(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":null})")), false},
      {"null required", directory_with(relay_with(R"({"transport":"wg","host":null,"port":1})")),
       false},
      {"port 0", directory_with(relay_with(R"({"transport":"wg","host":"h","port":0})")), true},
      {"port 65535", directory_with(relay_with(R"({"transport":"wg","host":"h","port":65535})")),
       true},
      {"port 443.0", directory_with(relay_with(R"({"transport":"wg","host":"h","port":443.0})")),
       false},
      {"port 4.43e2", directory_with(relay_with(R"({"transport":"wg","host":"h","port":4.43e2})")),
       false},
      {"port -1", directory_with(relay_with(R"({"transport":"wg","host":"h","port":-1})")), false},
      {"port -0", directory_with(relay_with(R"({"transport":"wg","host":"h","port":-0})")), false},
      {"port 65536", directory_with(relay_with(R"({"transport":"wg","host":"h","port":65536})")),
       false},
      {"port as string", directory_with(relay_with(R"({"transport":"wg","host":"h","port":"1"})")),
       false},
      {"serial beyond 64 bits",
       R"({"schema_version":1,"serial":18446744073709551616,"expires_at":1,"relays":[],"issuer_keys":[]})",
       false},
      {"serial at 64-bit max",
       R"({"schema_version":1,"serial":18446744073709551615,"expires_at":1,"relays":[],"issuer_keys":[]})",
       true},
      {"schema_version beyond 32 bits",
       R"({"schema_version":4294967296,"serial":1,"expires_at":1,"relays":[],"issuer_keys":[]})",
       false},
      {"upper-case transport",
       directory_with(relay_with(R"({"transport":"WG","host":"h","port":1})")), false},
      {"enum object form",
       directory_with(relay_with(R"({"transport":{"masque_h3":null},"host":"h","port":1})")), true},
      {"enum object form, non-null value",
       directory_with(relay_with(R"({"transport":{"masque_h3":0},"host":"h","port":1})")), false},
      {"enum object form, two keys",
       directory_with(
           relay_with(R"({"transport":{"masque_h3":null,"wg":null},"host":"h","port":1})")),
       false},
      {"unknown key with nested value skipped",
       directory_with(relay_with(ep, R"(,"extra":{"a":[1,-2.5e3,{"b":null}],"c":true})")), true},
      {"duplicate field key", directory_with(relay_with(ep, R"(,"weight":6)")), false},
      {"duplicate unknown key is fine", directory_with(relay_with(ep, R"(,"x":1,"x":2)")), true},
      {"addrs v4 and v6",
       directory_with(relay_with(
           R"({"transport":"wg","host":"h","port":1,"addrs":["192.0.2.1","2001:db8::1"]})")),
       true},
      {"addrs dotted IPv6 tail",
       directory_with(
           relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":["::ffff:192.0.2.1"]})")),
       true},
      {"addrs bad octet",
       directory_with(
           relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":["192.0.2.256"]})")),
       false},
      {"addrs zone index",
       directory_with(
           relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":["fe80::1%eth0"]})")),
       false},
      {"addrs non-string element",
       directory_with(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":[1]})")), false},
      {"relay as six-element array",
       directory_with(R"(["se-sto-1","se","sto","cloud_vm",[)" + ep + "],5]"), true},
      {"relay as five-element array",
       directory_with(R"(["se-sto-1","se","sto","cloud_vm",[)" + ep + "]]"), false},
      {"relay as seven-element array",
       directory_with(R"(["se-sto-1","se","sto","cloud_vm",[)" + ep + "],5,1]"), false},
      {"endpoint as three-element array", directory_with(relay_with(R"(["wg","h",1])")), true},
      {"endpoint as two-element array", directory_with(relay_with(R"(["wg","h"])")), false},
      {"missing weight",
       directory_with(
           R"({"id":"a","country":"se","city":"sto","hosting":"cloud_vm","endpoints":[]})"),
       false},
      {"weight 0", directory_with(R"(["a","se","sto","cloud_vm",[],0])"), true},
      {"trailing white space", directory_with(relay_with(ep)) + " \n\t\r", true},
      {"second JSON value", directory_with(relay_with(ep)) + " {}", false},
      {"trailing byte", directory_with(relay_with(ep)) + "x", false},
      {"trailing comma",
       R"({"schema_version":1,"serial":1,"expires_at":1,"relays":[],"issuer_keys":[],})", false},
      {"comment",
       R"({"schema_version":1,/*c*/"serial":1,"expires_at":1,"relays":[],"issuer_keys":[]})",
       false},
      {"invalid UTF-8 in string", directory_with(relay_with(ep, ",\"n\":\"\xc3\x28\"")), false},
      {"top-level array", "[]", false},
  };
  for (const auto& c : cases) {
    auto got = read_directory(c.json);
    // Only acceptance is compared. The reader's reason is printed to help with a failing row, so
    // its wording can change without breaking the table.
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": "
                              << (got.ok() ? std::string("accepted") : got.error().description);
  }
}

TEST(ServiceRecords, ReadsFieldsAndDefaults) {
  // One directory mixes the notations: the first relay is an object whose transport uses the enum
  // object form, and the second is written entirely as nested arrays, including its endpoint.
  auto dir = read_directory(directory_with(
      relay_with(R"({"transport":{"masque_h3":null},"host":"r.example","port":443})") + "," +
      R"(["b","de","fra","dedicated_ram_only",[["wg","10.0.0.1",51820,51830,"KEY",["192.0.2.7","2001:db8::7"]]],9])"));
  ASSERT_TRUE(dir.ok()) << dir.error().description;
  // Stops the test on a wrong count, because the lines below index both relays.
  ASSERT_EQ(dir->relays.size(), 2u);
  const Endpoint& first = dir->relays[0].endpoints.at(0);
  // The three fields missing from the text come out as two empty optionals and an empty address
  // list.
  EXPECT_EQ(first,
            (Endpoint{TransportKind::masque_h3, "r.example", 443, std::nullopt, std::nullopt, {}}));
  // Shows that positions map to declaration order. In the endpoint array 51820 becomes the port
  // and 51830 the end of the port range, followed by the key and the addresses. All relay fields
  // differ from their defaults except hosting.
  EXPECT_EQ(dir->relays[1],
            (Relay{"b",
                   "de",
                   "fra",
                   Hosting::dedicated_ram_only,
                   {Endpoint{TransportKind::wg,
                             "10.0.0.1",
                             51820,
                             51830,
                             "KEY",
                             {*IpAddress::parse("192.0.2.7"), *IpAddress::parse("2001:db8::7")}}},
                   9}));
  // These two values come from directory_with().
  EXPECT_EQ(dir->serial, 7u);
  EXPECT_EQ(dir->expires_at, 1900000000u);
}

TEST(ServiceRecords, SignedAndIssuerKey) {
  // The keys are in a different order from the struct and an unknown "v" is added; neither may
  // affect the result.
  auto env = read_signed(
      R"({"domain":"veskar/directory/v1","key_id":"k","payload":"cA==","signature":"c2ln","v":2})");
  ASSERT_TRUE(env.ok()) << env.error().description;
  EXPECT_EQ(*env, (Signed{"k", "cA==", "c2ln", "veskar/directory/v1"}));
  // The domain is left out here, and as a required field its absence fails the read.
  EXPECT_FALSE(read_signed(R"({"key_id":"k","payload":"p","signature":"s"})").ok());

  IssuerKey key{"0123456789abcdef", "MII\"/\\\x01", 1900000000, TokenClass::dedicated_ip};
  std::string text = write_issuer_key(key);
  // Compares the exact text, which fixes the key order, the absence of white space and the
  // unquoted number.
  EXPECT_EQ(
      text,
      R"({"key_id":"0123456789abcdef","public_key":"MII\"/\\\u0001","not_after":1900000000,"class":"dedicated_ip"})");
  auto back = read_issuer_key(text);
  ASSERT_TRUE(back.ok()) << back.error().description;
  // Reading the text back must undo each escape and give an equal record.
  EXPECT_EQ(*back, key);
  // A class name outside the known two is refused instead of falling back to the default.
  EXPECT_FALSE(
      read_issuer_key(R"({"key_id":"k","public_key":"p","not_after":1,"class":"premium"})").ok());
}

}  // namespace
}  // namespace veskar
