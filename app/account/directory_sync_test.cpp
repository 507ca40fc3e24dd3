/*
 * Exercises directory verification, decoding and the two JSON writers against documents built and
 * signed in memory. Text from document() is wrapped by signedPayload() into an envelope, which
 * verify() judges with a key, a last serial and a time. One signer and one fixed time serve the
 * whole set, so expiry and serial limits can be tested to the unit. Tests that need a mismatch
 * change a field of the envelope after signing. The writer tests skip signing and compare output
 * bytes with literal text.
 */
#include "app/account/directory_sync.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "trust/testing/directory_signer.h"

namespace veskar {
namespace {

namespace DS = DirectorySync;
using F = DS::Failure;
using veskar::testing::DirectorySigner;

// The extra 250 ms puts the clock inside a second: an expiry of 1800000000 is already past, while
// 1800000001 is still 750 ms away and must pass.
const DS::Clock::time_point kNow =
    DS::Clock::time_point(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);

// The fixed seed gives the same key pair on each run. The signer is built once, so
// keyBytes(signer()) matches what signedPayload() signs with.
const DirectorySigner& signer() {
  static const DirectorySigner s = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return DirectorySigner::from_seed(seed);
  }();
  return s;
}

// Copies the 32 bytes, so the result outlives a temporary signer such as the one from generate().
QByteArray keyBytes(const DirectorySigner& s) {
  return QByteArray(reinterpret_cast<const char*>(s.public_key().data()), 32);
}

// The four values go in by position and are all QString, so a swapped pair would still compile.
account_api::SignedEnvelope toEnvelope(const Signed& s) {
  return {QString::fromStdString(s.key_id), QString::fromStdString(s.payload),
          QString::fromStdString(s.signature), QString::fromStdString(s.domain)};
}

account_api::SignedEnvelope signedPayload(const std::string& payload,
                                          std::string_view domain = "veskar/directory/v1") {
  return toEnvelope(signer().envelope(payload, domain));
}

// With its defaults the document passes verify(): schema 1, serial 42, expiry 100 seconds after
// the second of kNow. The relays text is pasted in unchecked, which lets a row supply a broken
// relay inside an otherwise valid document.
std::string document(
    std::uint64_t serial = 42, std::uint64_t expires = 1'800'000'100, int schema = 1,
    const std::string& relays =
        R"([{"id":"se-sto-1","country":"se","city":"sto","weight":5,"endpoints":[{"transport":"masque_h2","host":"h","port":443}]}])") {
  return R"({"schema_version":)" + std::to_string(schema) + R"(,"serial":)" +
         std::to_string(serial) + R"(,"expires_at":)" + std::to_string(expires) + R"(,"relays":)" +
         relays + "}";
}

// Every failure in its order of precedence: each row also breaks every later check.
TEST(DirectorySync, FailuresInOrder) {
  const QByteArray key = keyBytes(signer());
  const std::string good = document();
  // Signs the payload normally, then puts the given text in place of the signature, so payload and
  // domain stay valid.
  auto withSignature = [&](std::string payload, std::string signature) {
    auto e = signedPayload(payload);
    e.signature = QString::fromStdString(signature);
    return e;
  };
  // Breaks two checks at once: it expires in the very second of kNow, and its serial 40 is below
  // the 41 its row passes as last accepted.
  const std::string expiredOld = document(40, 1'800'000'000);
  struct Row {
    const char* name;
    account_api::SignedEnvelope envelope;
    std::optional<QByteArray> key;
    std::uint64_t lastSerial;
    // Empty means that verify() must accept the envelope.
    std::optional<F> want;
  };
  // Schema 2, expiry 1 and a capital V in the domain are all wrong together, so the rows using it
  // show that a missing key is reported before the domain, and the domain before the content.
  auto bad = signedPayload(document(1, 1, 2));
  bad.domain = "Veskar/directory/v1";
  auto badPayload = signedPayload(good);
  // The line break goes in after the fourth character of the finished payload text. It must be
  // refused as malformed, not skipped.
  badPayload.payload.insert(4, "\n");
  auto wrongKeyId = signedPayload(good);
  wrongKeyId.keyId = "";
  // The two bad signature texts differ in kind: "!!!!" is not base64 and counts as malformed,
  // while "AAAA" decodes to three bytes and fails as a signature. Rows with a bad document carry a
  // proper signature over it, so their failure comes from the content. Serials 40 and 41 against a
  // last serial of 41 mark both sides of the rollback limit.
  const Row rows[] = {
      {"no key", bad, std::nullopt, 0, F::noTrustedKey},
      {"31-byte key", bad, key.left(31), 0, F::noTrustedKey},
      {"33-byte key", bad, key + 'x', 0, F::noTrustedKey},
      {"domain case", bad, key, 0, F::wrongDomain},
      {"domain trailing space", signedPayload(good, "veskar/directory/v1 "), key, 0,
       F::wrongDomain},
      {"payload with a line break", badPayload, key, 0, F::malformed},
      {"signature not base64", withSignature(good, "!!!!"), key, 0, F::malformed},
      {"short signature", withSignature(good, "AAAA"), key, 0, F::badSignature},
      {"signature over another payload",
       withSignature(good, base64_encode(signer().sign(document(43)))), key, 0, F::badSignature},
      {"signature without the domain", withSignature(good, base64_encode(signer().sign(good, ""))),
       key, 0, F::badSignature},
      {"signed by another key", signedPayload(good), keyBytes(DirectorySigner::generate()), 0,
       F::badSignature},
      {"relay without weight",
       signedPayload(document(42, 1'800'000'100, 1,
                              R"([{"id":"a","country":"se","city":"sto","endpoints":[]}])")),
       key, 0, F::malformed},
      {"payload not json", signedPayload("not json"), key, 0, F::malformed},
      {"schema 2, also expired and older", signedPayload(document(1, 1, 2)), key, 41,
       F::unsupportedSchema},
      {"expired and older", signedPayload(expiredOld), key, 41, F::expired},
      {"expires this second", signedPayload(document(42, 1'800'000'000)), key, 0, F::expired},
      {"older serial", signedPayload(document(40)), key, 41, F::rollback},
      {"equal serial", signedPayload(document(41)), key, 41, std::nullopt},
      {"expires next second", signedPayload(document(42, 1'800'000'001)), key, 0, std::nullopt},
      {"key id plays no part", wrongKeyId, key, 0, std::nullopt},
  };
  for (const Row& r : rows) {
    auto result = DS::verify(r.envelope, r.key, r.lastSerial, kNow);
    if (r.want) {
      // Stops the test at the first envelope wrongly accepted, before error() is read from a
      // success.
      ASSERT_FALSE(result) << r.name;
      EXPECT_EQ(result.error(), *r.want) << r.name;
    } else {
      EXPECT_TRUE(result) << r.name;
    }
  }
}

// The unknown member "extra" must not stop decoding, and each optional endpoint member is present
// so that its mapping is compared too.
TEST(DirectorySync, DecodesTheDocument) {
  const std::string payload =
      R"({"schema_version":1,"serial":7,"expires_at":1900000000,"extra":true,"relays":[)"
      R"({"id":"se-sto-1","country":"se","city":"sto","weight":5,"endpoints":[)"
      R"({"transport":"wg","host":"198.51.100.1","port":51820,"port_range_end":51830,"wg_public_key":"k=","addrs":["198.51.100.1"]}]}],)"
      R"("issuer_keys":[{"key_id":"i1","public_key":"p","not_after":1900000000,"class":"standard"}]})";
  auto d = DS::verify(signedPayload(payload), keyBytes(signer()), 0, kNow);
  ASSERT_TRUE(d);
  DS::Directory want;
  want.schemaVersion = 1;
  want.serial = 7;
  want.expiresAt = 1900000000;
  // Filled by position in the order of the struct, so the weight 5 comes after the endpoints
  // although the JSON has it before them.
  want.relays = {
      {"se-sto-1",
       "se",
       "sto",
       {{"wg", "198.51.100.1", 51820, 51830, "k=", std::vector<std::string>{"198.51.100.1"}}},
       5}};
  want.issuerKeys = std::vector<DS::IssuerKey>{{"i1", "p", 1900000000, "standard"}};
  EXPECT_EQ(d.value(), want);

  struct Row {
    const char* name;
    const char* relays;
  };
  // Each relay has one fault: 65536 is one above the 16-bit port range, and a null city must not
  // pass as an empty one.
  const Row bad[] = {
      {"port out of range",
       R"([{"id":"a","country":"c","city":"x","weight":1,"endpoints":[{"transport":"wg","host":"h","port":65536}]}])"},
      {"negative weight", R"([{"id":"a","country":"c","city":"x","weight":-1,"endpoints":[]}])"},
      {"city null", R"([{"id":"a","country":"c","city":null,"weight":1,"endpoints":[]}])"},
      {"addrs not text",
       R"([{"id":"a","country":"c","city":"x","weight":1,"endpoints":[{"transport":"wg","host":"h","port":1,"addrs":[1]}]}])"},
  };
  for (const Row& r : bad) {
    // Calls the decoder directly, with no key or signature, so the refusal is its own.
    EXPECT_FALSE(DS::decodeDirectory(QByteArray::fromStdString(document(1, 2, 1, r.relays))))
        << r.name;
  }
}

TEST(DirectorySync, RelaysDocumentIsByteExact) {
  using E = DS::Endpoint;
  struct Row {
    const char* name;
    std::vector<DS::Relay> relays;
    const char* want;
  };
  // Country, city and weight are never written. An empty addrs list is left out just like an
  // absent one, as the h3 endpoint shows. Sorting applies to member names only: relay "z" stays
  // ahead of "a".
  const Row rows[] = {
      {"one relay, minimal endpoint",
       {{"se-sto-1", "se", "sto", {E{"masque_h2", "h", 443, {}, {}, {}}}, 5}},
       R"([{"endpoints":[{"host":"h","port":443,"transport":"masque_h2"}],"relayId":"se-sto-1"}])"},
      {"weight 0 left out",
       {{"a", "", "", {}, 0}, {"b", "", "", {}, 1}},
       R"([{"endpoints":[],"relayId":"b"}])"},
      {"all weight 0", {{"a", "", "", {}, 0}}, "[]"},
      {"every endpoint member",
       {{"us-nyc-2",
         "us",
         "nyc",
         {E{"wg", "wg.example", 51820, 51830,
            "ab+/cd==", std::vector<std::string>{"2001:db8::1", "192.0.2.1"}},
          E{"masque_h3", "h3", 443, {}, {}, std::vector<std::string>{}}},
         3}},
       R"([{"endpoints":[{"addrs":["2001:db8::1","192.0.2.1"],"host":"wg.example","port":51820,"portRangeEnd":51830,"transport":"wg","wgPublicKey":"ab+/cd=="},)"
       R"({"host":"h3","port":443,"transport":"masque_h3"}],"relayId":"us-nyc-2"}])"},
      {"directory order kept",
       {{"z", "", "", {}, 1}, {"a", "", "", {}, 1}},
       R"([{"endpoints":[],"relayId":"z"},{"endpoints":[],"relayId":"a"}])"},
  };
  for (const Row& r : rows) {
    auto json = DS::relaysJSON(r.relays);
    ASSERT_TRUE(json) << r.name;
    EXPECT_EQ(json.value().toStdString(), r.want) << r.name;
  }
}

TEST(DirectorySync, IssuerKeysDocumentIsByteExact) {
  using K = DS::IssuerKey;
  // A directory without issuer keys still gives a valid, empty array.
  EXPECT_EQ(DS::issuerKeysJSON(std::nullopt, kNow).value(), "[]");
  // Only k1 and k6 survive: k2 and k4 have ended, k3 fails on the capital S of its class, and k5
  // has another class. k6 also shows that a slash is written unescaped.
  const std::vector<K> keys = {
      {"k1", "pub1", 1'800'000'001, "standard"},
      {"k2", "pub2", 1'800'000'000, "standard"},  // ends this second
      {"k3", "pub3", 1'900'000'000, "Standard"},
      {"k4", "pub4", 1'700'000'000, "standard"},
      {"k5", "pub5", 1'900'000'000, "premium"},
      {"k6", "pub/6", 1'900'000'000, "standard"},
  };
  EXPECT_EQ(DS::issuerKeysJSON(keys, kNow).value().toStdString(),
            R"([{"class":"standard","key_id":"k1","not_after":1800000001,"public_key":"pub1"},)"
            R"({"class":"standard","key_id":"k6","not_after":1900000000,"public_key":"pub/6"}])");
}

}  // namespace
}  // namespace veskar
