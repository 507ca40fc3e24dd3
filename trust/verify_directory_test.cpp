/*
 * Checks verify_directory from signed envelope to host view. Most tests build a Directory, have
 * the fixture's generated signer wrap it in an envelope, and verify it with that signer's public
 * key at the fixed time kNow; those about bad keys or envelopes call verify_directory directly.
 * They follow the function's own order: trusted keys, envelope, serial, then relays, endpoints and
 * issuer keys. Where an input is wrong in two ways, the reported reason also shows which check
 * comes first.
 */
#include "trust/verify_directory.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/base64.h"
#include "trust/testing/directory_signer.h"
#include "trust/testing/test_issuer.h"
#include "trust/token_batch.h"

namespace veskar {
namespace {

using testing::DirectorySigner;

constexpr std::uint64_t kNow = 1'700'000'000;

// The address literals must parse, since value() is called on each result. Port range and
// WireGuard key stay empty unless a test sets them.
Endpoint endpoint(TransportKind kind, std::vector<const char*> addrs = {}) {
  Endpoint e{kind, "relay.example", 443, {}, {}, {}};
  for (auto* a : addrs) e.addrs.push_back(IpAddress::parse(a).value());
  return e;
}

Relay relay(std::string id, std::string country, std::string city, std::uint32_t weight,
            std::vector<Endpoint> endpoints) {
  return Relay{std::move(id),     std::move(country),   std::move(city),
               Hosting::cloud_vm, std::move(endpoints), weight};
}

// Serial 10 and an expiry one hour after kNow pass with the fixture's default of no held
// directory, so a test only sets what it is about.
Directory directory_with(std::vector<Relay> relays, std::uint64_t serial = 10) {
  Directory d;
  d.schema_version = 1;
  d.serial = serial;
  d.expires_at = kNow + 3600;
  d.relays = std::move(relays);
  return d;
}

class VerifyDirectory : public ::testing::Test {
 protected:
  std::string envelope(const Directory& d) const {
    return signer.envelope_json(testing::write_directory(d));
  }
  Result<VerifiedDirectory, AccountError> verify(const Directory& d,
                                                 std::uint64_t have_serial = 0) const {
    return verify_directory(envelope(d), {signer.public_key_base64()}, kNow, have_serial);
  }
  DirectorySigner signer = DirectorySigner::generate();
};

TEST_F(VerifyDirectory, TrustedKeysAreParsedBeforeTheEnvelope) {
  // A directory without relays still verifies, which lets the key, expiry and serial tests leave
  // the list empty.
  const auto good = envelope(directory_with({}));
  const auto key = signer.public_key_base64();
  // Starts as the signer's own valid key; the loop below overwrites the first byte with 0, 1, 2
  // and so on until decoding fails. The result has the right length, so only the curve check can
  // reject it.
  auto off_curve = signer.public_key();
  // Find 32 bytes that do not decode to a point (about half of all y values do not).
  for (std::uint8_t i = 0; directory::decodes_to_curve_point(off_curve); ++i) off_curve[0] = i;

  EXPECT_TRUE(verify_directory(good, {key + "\n"}, kNow, 0).ok());
  // One unusable key does not spoil the list, and trimming also removes a no-break space, not just
  // ASCII blanks.
  EXPECT_TRUE(verify_directory(good, {"junk", "  " + key + "\u00a0"}, kNow, 0).ok());

  // One list for each way to end up without a key: nothing given; text that is not Base64 along
  // with "AAAA", which decodes to just 3 bytes; 31 bytes, one short; and 32 bytes that are not a
  // curve point.
  const std::vector<std::vector<std::string>> unusable = {
      {},
      {"not base64!", "AAAA"},
      {base64_encode(std::vector<std::uint8_t>(31, 1))},
      {base64_encode(off_curve)},
  };
  for (const auto& keys : unusable) {
    EXPECT_EQ(verify_directory(good, keys, kNow, 0).error(),
              (AccountError{AccountError::NoTrustedKey, {}}));
    // The envelope is bad as well, yet the key error is reported, which shows the keys are
    // examined first.
    EXPECT_EQ(verify_directory("not json", keys, kNow, 0).error().kind, AccountError::NoTrustedKey);
  }
}

TEST_F(VerifyDirectory, EnvelopeAndCheckFailuresBecomeReasons) {
  const auto key = signer.public_key_base64();
  auto reason = [&](std::string_view envelope_json) {
    auto got = verify_directory(envelope_json, {key}, kNow, 0);
    return got.ok() ? std::string("ok") : got.error().reason;
  };
  EXPECT_EQ(reason("not json"), "envelope_json");
  EXPECT_EQ(reason(R"({"key_id":"a","payload":"","signature":""})"), "envelope_json");
  // "{}" is no valid directory, so this input and the one from an unknown signer are each wrong
  // twice. Getting wrong_domain and unknown_key instead of malformed shows that the payload is
  // interpreted only after domain and key have been accepted.
  EXPECT_EQ(reason(signer.envelope_json("{}", "veskar/directory/v0")), "wrong_domain");
  EXPECT_EQ(reason(signer.envelope_json("{}")), "malformed");
  EXPECT_EQ(reason(DirectorySigner::generate().envelope_json("{}")), "unknown_key");
  auto expired = directory_with({});
  // Expiry equal to now already counts as expired.
  expired.expires_at = kNow;
  EXPECT_EQ(reason(envelope(expired)), "expired");
}

TEST_F(VerifyDirectory, SerialRule) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t have;
    std::uint64_t serial;
    bool passes;
  };
  // Holding 5 refuses 4 and accepts 5 and 6. With nothing held, serial 0 is still refused and 1 is
  // the lowest accepted. The largest 64-bit values check the edge: the held maximum passes again
  // and one below it does not, so the comparison must not add one to a serial.
  const Case cases[] = {
      {0, 0, false}, {0, 1, true},       {5, 4, false},           {5, 5, true},
      {5, 6, true},  {kMax, kMax, true}, {kMax, kMax - 1, false},
  };
  for (const auto& c : cases) {
    auto got = verify(directory_with({}, c.serial), c.have);
    EXPECT_EQ(got.ok(), c.passes) << "have " << c.have << " serial " << c.serial;
    if (!got.ok()) {
      EXPECT_EQ(got.error().reason, "rollback");
    }
  }
}

TEST_F(VerifyDirectory, KeepsUsableRelaysWithNormalisedLocations) {
  const auto all_four =
      std::vector<Endpoint>{endpoint(TransportKind::wg), endpoint(TransportKind::wg_obfs),
                            endpoint(TransportKind::masque_h3), endpoint(TransportKind::masque_h2)};
  // Relays without weight or endpoints vanish, while an unusable location only blanks the codes.
  // Relay "c" has a digit in its country and a non-ASCII letter in its city; the city of "d" has
  // 17 letters, one over the limit.
  auto got = verify(directory_with({
      relay("a", " US ", "Zurich", 1, all_four), relay("zero-weight", "se", "sto", 0, all_four),
      relay("no-endpoints", "se", "sto", 5, {}),
      relay("b", "USA", "new york", 1, {endpoint(TransportKind::wg)}),
      relay("c", "U1", "z\xc3\xbcrich", 1, {endpoint(TransportKind::wg)}),
      relay("d", "", "abcdefghijklmnopq", 1, {endpoint(TransportKind::wg)}),
      relay("a", "de", "Ber1\t", 1, {endpoint(TransportKind::masque_h2)}),  // duplicate id kept
  }));
  ASSERT_TRUE(got.ok()) << got.error().reason;
  EXPECT_EQ(got->serial, 10u);
  EXPECT_EQ(got->expires_at, kNow + 3600);
  const std::vector<RelayLocation> expected = {
      {"a", "us", "zurich"}, {"b", "", ""}, {"c", "", ""}, {"d", "", ""}, {"a", "de", "ber1"},
  };
  EXPECT_EQ(got->locations, expected);
  // An ASSERT, because the lines below index relays up to element 4.
  ASSERT_EQ(got->relays.size(), expected.size());
  EXPECT_EQ(got->relays[0].relay_id, "a");
  ASSERT_EQ(got->relays[0].endpoints.size(), 4u);
  EXPECT_EQ(got->relays[0].endpoints[0].transport, CoreTransport::wg);
  EXPECT_EQ(got->relays[0].endpoints[1].transport, CoreTransport::wgObfs);
  EXPECT_EQ(got->relays[0].endpoints[2].transport, CoreTransport::masqueH3);
  EXPECT_EQ(got->relays[0].endpoints[3].transport, CoreTransport::masqueH2);
  EXPECT_EQ(got->relays[4].endpoints[0].transport, CoreTransport::masqueH2);
}

TEST_F(VerifyDirectory, EndpointsAreCopiedWithCanonicalAddresses) {
  // Each address tests one rule of canonical IPv6 text: leading zeros go; "::" replaces the longer
  // zero run, here the three groups before the 3 and not the two after the 1; and an IPv4-mapped
  // address ends in dotted form, c000:201 being 192.0.2.1. The plain IPv4 address stays unchanged.
  Endpoint e = endpoint(TransportKind::wg, {"2001:0db8:0:0:0:0:0:1", "1:0:0:2:0:0:0:3",
                                            "0:0:0:0:0:ffff:c000:201", "192.0.2.7"});
  e.host = "wg.example";
  e.port = 51820;
  e.port_range_end = 51830;
  e.wg_public_key = "cGVlcg==";
  auto got = verify(directory_with({relay("a", "se", "sto", 1, {e})}));
  ASSERT_TRUE(got.ok()) << got.error().reason;
  const RelayEndpoint expected{CoreTransport::wg,
                               "wg.example",
                               51820,
                               51830,
                               "cGVlcg==",
                               {"2001:db8::1", "1:0:0:2::3", "::ffff:192.0.2.1", "192.0.2.7"}};
  EXPECT_EQ(got->relays.at(0).endpoints.at(0), expected);
}

TEST_F(VerifyDirectory, ExportsOnlyUsableStandardIssuerKeys) {
  const auto& issuer = testing::TestIssuer::shared();
  auto d = directory_with({});
  // The first two keys sit on either side of the expiry limit. The last has a quote in its id to
  // test JSON escaping, and a public key that is not Base64, which is exported as given.
  d.issuer_keys = {
      issuer.issuer_key(TokenClass::standard, kNow),           // expires now: left out
      issuer.issuer_key(TokenClass::standard, kNow + 1),       // kept
      issuer.issuer_key(TokenClass::dedicated_ip, kNow + 99),  // other class: left out
      IssuerKey{"q\"uote", "not checked here", kNow + 5, TokenClass::standard},
  };
  auto got = verify(d);
  ASSERT_TRUE(got.ok()) << got.error().reason;
  ASSERT_EQ(got->issuer_keys_json.size(), 2u);
  // Compares the exact text, so field order and the absence of spaces are part of what is tested.
  EXPECT_EQ(got->issuer_keys_json[0], "{\"key_id\":\"" + issuer.key_id() + "\",\"public_key\":\"" +
                                          issuer.public_key_base64() + "\",\"not_after\":" +
                                          std::to_string(kNow + 1) + ",\"class\":\"standard\"}");
  EXPECT_EQ(
      got->issuer_keys_json[1],
      R"({"key_id":"q\"uote","public_key":"not checked here","not_after":1700000005,"class":"standard"})");
  // What is exported is what a token batch takes.
  EXPECT_TRUE(TokenBatch::create(got->issuer_keys_json[0], 1).ok());
}

}  // namespace
}  // namespace veskar
