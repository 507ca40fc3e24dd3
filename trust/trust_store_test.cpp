/*
 * Exercises the checks of TrustStore::open_directory with envelopes signed by freshly generated
 * keys. Most cases start from one good envelope, spoil a part of it and look at the error kind, so
 * they also pin down the order in which the checks run. Other tests cover the payload size limit,
 * keys that share an id, and the helpers for reason codes, curve points and the signed message.
 * Time and last serial are plain arguments, so no clock or stored state is involved.
 */
#include "trust/trust_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/base64.h"
#include "trust/testing/directory_signer.h"

namespace veskar {
namespace {

using testing::DirectorySigner;

// The fixed "now" handed to open_directory, so expiry cases give the same result on every run.
constexpr std::uint64_t kNow = 1'700'000'000;

// The defaults pass at kNow for a last_serial of 6 or less. A test overrides just the value it
// wants refused.
Directory sample_directory(std::uint32_t schema = 1, std::uint64_t serial = 7,
                           std::uint64_t expires_at = kNow + 3600) {
  Directory d;
  d.schema_version = schema;
  d.serial = serial;
  d.expires_at = expires_at;
  Relay relay;
  relay.id = "se-sto-001";
  relay.country = "se";
  relay.city = "sto";
  relay.weight = 100;
  relay.endpoints.push_back(Endpoint{TransportKind::masque_h3, "sto.example", 443, {}, {}, {}});
  d.relays.push_back(relay);
  return d;
}

// Adds the group order L to S (little-endian): the same point for a lenient verifier.
std::string with_unreduced_s(const std::string& signature_b64) {
  // Lowest byte first, like S itself, so the addition below can carry upwards from index 0.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  auto sig = base64_decode(signature_b64).value();
  unsigned carry = 0;
  // S is the second half of the 64-byte signature, after R. This is byte-wise addition: 0xff +
  // 0xed gives 0x1ec, which stores 0xec and carries 1. The last carry is always 0 for a genuine
  // signature, because S is below L and twice L still fits in 32 bytes.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return base64_encode(sig);
}

TEST(TrustStore, FailuresComeInTheirOrder) {
  const auto signer = DirectorySigner::generate();
  const auto other = DirectorySigner::generate();
  const TrustStore store({signer.public_key()});
  const auto good_payload = testing::write_directory(sample_directory());
  const auto good = signer.envelope(good_payload);

  // Works on a copy of the good envelope, so whatever a case leaves alone is still valid and
  // cannot cause the refusal. Changing the payload or signature does not re-sign anything; cases
  // that need a valid signature over other content use signed_payload.
  auto env = [&](auto change) {
    Signed e = good;
    change(e);
    return e;
  };
  auto signed_payload = [&](const std::string& payload) { return signer.envelope(payload); };
  // One character over the limit. The limit itself is allowed, as a later test shows.
  const std::string too_long(kMaxPayloadText + 1, 'A');
  // Leaves 63 bytes that still encode to valid Base64, so the decoder accepts them and the length
  // check has to refuse them.
  auto short_sig = base64_decode(good.signature).value();
  short_sig.pop_back();

  struct Case {
    const char* name;
    Signed envelope;
    std::uint64_t last_serial;
    DirectoryError::Kind kind;
    const char* detail;  // nullptr: not checked
  };
  // Listed roughly in the order of the checks. Where a case has two faults, the expected kind
  // belongs to the earlier check: schema 2 with expiry 1 gives UnsupportedSchema, not Expired. The
  // cases from "payload not a directory" on carry valid signatures, since JSON is read only after
  // verification.
  const Case cases[] = {
      {"version digit", env([](Signed& e) { e.domain = "veskar/directory/v2"; }), 0,
       DirectoryError::WrongDomain, "veskar/directory/v2"},
      {"trailing space", env([](Signed& e) { e.domain += " "; }), 0, DirectoryError::WrongDomain,
       nullptr},
      {"wrong domain before size", env([&](Signed& e) {
         // Two faults at once: the domain is compared before the payload size, so TooLarge must
         // not appear.
         e.domain = "other";
         e.payload = too_long;
       }),
       0, DirectoryError::WrongDomain, nullptr},
      {"payload too large", env([&](Signed& e) { e.payload = too_long; }), 0,
       DirectoryError::TooLarge, nullptr},
      {"key id 65 chars", env([](Signed& e) { e.key_id = std::string(65, 'a'); }), 0,
       DirectoryError::TooLarge, nullptr},
      {"key id 64 chars", env([](Signed& e) { e.key_id = std::string(64, 'a'); }), 0,
       DirectoryError::UnknownKey, nullptr},
      {"key id upper case", env([&](Signed& e) {
         // Key ids are compared as exact text against lower-case hex, with no case folding.
         for (auto& c : e.key_id) c = static_cast<char>(std::toupper(c));
       }),
       0, DirectoryError::UnknownKey, nullptr},
      {"other key", other.envelope(good_payload), 0, DirectoryError::UnknownKey, nullptr},
      {"payload url-safe", env([](Signed& e) { e.payload = "-_-_"; }), 0, DirectoryError::Malformed,
       "payload"},
      {"payload unpadded", env([](Signed& e) { e.payload = "eyJ"; }), 0, DirectoryError::Malformed,
       "payload"},
      {"signature not base64", env([](Signed& e) { e.signature = "@@@@"; }), 0,
       DirectoryError::Malformed, "signature"},
      {"signature 63 bytes", env([&](Signed& e) { e.signature = base64_encode(short_sig); }), 0,
       DirectoryError::Malformed, "signature length"},
      {"signature of other payload",
       env([&](Signed& e) { e.signature = signer.envelope("x").signature; }), 0,
       DirectoryError::BadSignature, nullptr},
      {"signature under other domain",
       env([&](Signed& e) { e.signature = signer.envelope(good_payload, "veskar/x").signature; }),
       0, DirectoryError::BadSignature, nullptr},
      {"S not reduced", env([&](Signed& e) { e.signature = with_unreduced_s(e.signature); }), 0,
       DirectoryError::BadSignature, nullptr},
      {"payload not a directory", signed_payload(R"({"schema_version":1})"), 0,
       DirectoryError::Json, nullptr},
      {"schema 2 also expired", signed_payload(testing::write_directory(sample_directory(2, 7, 1))),
       0, DirectoryError::UnsupportedSchema, nullptr},
      {"expires now", signed_payload(testing::write_directory(sample_directory(1, 7, kNow))), 0,
       DirectoryError::Expired, nullptr},
      {"serial equal", good, 7, DirectoryError::Rollback, nullptr},
      {"serial 0 over last 0", signed_payload(testing::write_directory(sample_directory(1, 0))), 0,
       DirectoryError::Rollback, nullptr},
  };
  for (const auto& c : cases) {
    auto got = store.open_directory(c.envelope, kNow, c.last_serial);
    // Stops the test here if an envelope passed, since there would be no error to read below.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().detail;
    if (c.detail != nullptr) {
      EXPECT_EQ(got.error().detail, c.detail) << c.name;
    }
  }

  // The serial must be strictly greater than the last one: 7 passes over 6 here, while the same
  // envelope is refused over 7 in the table.
  auto passed = store.open_directory(good, kNow, 6);
  ASSERT_TRUE(passed.ok()) << passed.error().detail;
  EXPECT_EQ(*passed, sample_directory());
  EXPECT_TRUE(
      store
          .open_directory(
              signed_payload(testing::write_directory(sample_directory(1, 7, kNow + 1))), kNow, 6)
          .ok());  // one second before expiry
  // With no keys the id search ends at once, so even a good envelope is reported as UnknownKey.
  EXPECT_EQ(TrustStore({}).open_directory(good, kNow, 0).error().kind, DirectoryError::UnknownKey);
}

TEST(TrustStore, LongestPayloadTextPassesTheSizeCheck) {
  const auto signer = DirectorySigner::generate();
  const TrustStore store({signer.public_key()});
  Signed e = signer.envelope("{}");
  // The limit is a multiple of 4, so the length is valid for Base64 and only the '*' can make
  // decoding fail.
  e.payload.assign(kMaxPayloadText, 'A');
  e.payload[0] = '*';  // refused only by the decoder, after the size check
  auto got = store.open_directory(e, kNow, 0);
  ASSERT_FALSE(got.ok());
  // Comparing the whole error matters: the detail "payload" shows that the decoder refused it.
  EXPECT_EQ(got.error(), DirectoryError::make(DirectoryError::Malformed, "payload"));
}

TEST(TrustStore, KeysSharingAnIdAreTriedInOrder) {
  const auto signer = DirectorySigner::generate();
  auto twin = signer.public_key();
  twin[31] ^= 0x01;  // same first 8 bytes, so the same id; cannot verify this signature
  const auto payload = testing::write_directory(sample_directory());
  const auto envelope = signer.envelope(payload);

  // The twin is tried first and fails, and the loop must go on to the next key with the same id.
  EXPECT_TRUE(TrustStore({twin, signer.public_key()}).open_directory(envelope, kNow, 0).ok());
  // The id is known even though the key is wrong, so this is BadSignature and not UnknownKey.
  EXPECT_EQ(TrustStore({twin}).open_directory(envelope, kNow, 0).error().kind,
            DirectoryError::BadSignature);

  // A key that would verify but carries another id is never tried.
  const auto other = DirectorySigner::generate();
  // The signature covers only domain and payload, so changing key_id leaves it valid under the
  // signer's key. The refusal below therefore shows that the loop skipped that key because of its
  // id.
  Signed renamed = envelope;
  renamed.key_id = other.key_id();
  EXPECT_EQ(TrustStore({other.public_key(), signer.public_key()})
                .open_directory(renamed, kNow, 0)
                .error()
                .kind,
            DirectoryError::BadSignature);
}

TEST(TrustStore, ReasonCodes) {
  using K = DirectoryError;
  // Malformed and Json share one code, so only the kind tells them apart.
  const std::pair<K::Kind, const char*> codes[] = {
      {K::WrongDomain, "wrong_domain"},
      {K::UnknownKey, "unknown_key"},
      {K::Malformed, "malformed"},
      {K::BadSignature, "bad_signature"},
      {K::Json, "malformed"},
      {K::TooLarge, "too_large"},
      {K::Expired, "expired"},
      {K::Rollback, "rollback"},
      {K::UnsupportedSchema, "unsupported_schema"},
  };
  for (const auto& [kind, code] : codes) EXPECT_EQ(DirectoryError::make(kind).reason_code(), code);
}

TEST(TrustStore, CurvePointDecoding) {
  // For y = 1 the numerator y^2 - 1 is 0, so x^2 is 0 and the answer depends on the sign bit
  // alone.
  Ed25519PublicKey identity{};  // y = 1, x = 0
  identity[0] = 1;
  auto identity_negative_zero = identity;
  identity_negative_zero[31] |= 0x80;  // x = 0 cannot carry sign 1
  // Equals p itself, which would reduce to y = 0. It is refused by the range check before any
  // curve arithmetic.
  Ed25519PublicKey y_is_p{};           // 2^255 - 19: not canonical
  y_is_p.fill(0xff);
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;
  Ed25519PublicKey base{};  // the base point: y = 4/5
  base.fill(0x66);
  base[0] = 0x58;

  EXPECT_TRUE(directory::decodes_to_curve_point(identity));  // small order, yet a point
  EXPECT_FALSE(directory::decodes_to_curve_point(identity_negative_zero));
  EXPECT_FALSE(directory::decodes_to_curve_point(y_is_p));
  EXPECT_TRUE(directory::decodes_to_curve_point(base));

  // Every point libsodium accepts (prime order, canonical) decodes here too, and about half of
  // all encodings are not points at all.
  ASSERT_GE(sodium_init(), 0);
  int points = 0;
  for (int i = 0; i < 256; ++i) {
    Ed25519PublicKey key;
    randombytes_buf(key.data(), key.size());
    const bool ours = directory::decodes_to_curve_point(key);
    // Checked in one direction only: libsodium also refuses points outside the prime-order group,
    // such as the identity, which decodes_to_curve_point accepts.
    if (crypto_core_ed25519_is_valid_point(key.data()) == 1) {
      EXPECT_TRUE(ours);
    }
    points += ours ? 1 : 0;
  }
  // About 128 of 256 are expected, with a standard deviation of 8. The bounds lie 8 deviations
  // away on either side, so chance alone will practically never break them.
  EXPECT_GT(points, 64);
  EXPECT_LT(points, 192);
}

// The payload holds a zero byte of its own, which must be kept: 2 + 1 + 2 bytes come out, with one
// separator added.
TEST(TrustStore, SignedMessageIsDomainZeroPayload) {
  const std::uint8_t domain[] = {'d', 'o'};
  const std::uint8_t payload[] = {0xff, 0x00};
  EXPECT_EQ(directory::signed_message(domain, payload),
            (std::vector<std::uint8_t>{'d', 'o', 0x00, 0xff, 0x00}));
}

}  // namespace
}  // namespace veskar
