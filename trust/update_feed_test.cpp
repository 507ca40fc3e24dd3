// The signed update feed: what a well-signed feed yields, and each way a feed or an artifact is
// refused.
#include "trust/update_feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/hex.h"

namespace veskar {
namespace {

using nlohmann::json;
using Code = UpdateFeedError::Code;
// Fixed clock for the feed tests, so expiry does not depend on when they run. The fixture's feeds
// expire 86400 seconds later; the "expired" case uses exactly this instant, so a feed is refused
// as soon as its expiry equals now.
const Date kNow = Date::since1970(1'800'000'000);

// Holds a freshly generated Ed25519 key pair and signs both kinds of data. Each instance has its
// own keys, so a second Signer serves as the wrong key.
struct Signer {
  Signer() {
    // sodium_init returns 1 when the library is already initialised, so any non-negative result is
    // success. It has to run before the key pair is generated.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
  }
  // The signature covers the raw payload bytes, not their Base64 text. The key id goes only into
  // the envelope, outside the signature, so a test can name a key that did not sign.
  std::string signFeed(const std::string& payload, const std::string& keyId = "k1") const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(payload.data()),
                         payload.size(), secretKey.data());
    return envelope(keyId, payload, sig);
  }
  static std::string envelope(const std::string& keyId, const std::string& payload,
                              const Bytes& sig) {
    Bytes bytes(payload.begin(), payload.end());
    return json{
        {"keyId", keyId}, {"payload", base64_encode(bytes)}, {"signature", base64_encode(sig)}}
        .dump();
  }
  // The multi-part API hashes the pieces and signs the digest (Ed25519ph). A crypto_sign_detached
  // signature over the same bytes is a different scheme and would not verify in its place.
  Bytes signArtifact(const Bytes& artifact) const {
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, artifact.data(), artifact.size());
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_final_create(&state, sig.data(), nullptr, secretKey.data());
    return sig;
  }

  // These initialisers run before the constructor body, so both buffers have their full size when
  // crypto_sign_keypair writes into them.
  Bytes publicKey = Bytes(crypto_sign_PUBLICKEYBYTES);
  Bytes secretKey = Bytes(crypto_sign_SECRETKEYBYTES);
};

// 5000 is not a multiple of 1024, so the piecewise test feeds four full pieces and a last one of
// 904 bytes. The values wrap at 256: index 37 gives 259, stored as 3.
const Bytes kArtifact = [] {
  Bytes b(5000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}();

class UpdateFeedTest : public ::testing::Test {
 protected:
  // Hash, length and signature are all computed from kArtifact, so the same item passes the feed
  // check and can then drive an ArtifactVerifier.
  json item() const {
    Bytes hash(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(hash.data(), kArtifact.data(), kArtifact.size());
    return {{"version", "1.4.0"},
            {"build", 140},
            {"url", "https://updates.example.net/veskar_1.4.0.deb"},
            {"length", kArtifact.size()},
            {"sha256", hex_encode(hash)},
            {"signature", base64_encode(signer.signArtifact(kArtifact))}};
  }
  // The inner braces around item() make "items" a one-element array, which withItem relies on when
  // it indexes element 0.
  json feed() const {
    return {{"serial", 12}, {"expires", kNow.secondsSince1970() + 86400}, {"items", {item()}}};
  }
  // The default last serial, 11, is one below the feed's 12, so an unmodified feed counts as newer
  // than what was seen.
  Result<UpdateFeed, UpdateFeedError> read(const std::string& envelope,
                                           std::optional<std::uint64_t> last = 11) const {
    return update_feed::read(envelope, keys, kNow, last);
  }

  // Must stay declared before keys: members are initialised in declaration order, and keys copies
  // signer.publicKey.
  Signer signer;
  TrustedFeedKeys keys{{"k1", signer.publicKey}};
};

TEST_F(UpdateFeedTest, WellSignedFeedYieldsItsItems) {
  auto got = read(signer.signFeed(feed().dump()));
  ASSERT_TRUE(got.ok()) << got.error().reason;
  EXPECT_EQ(got->keyId, "k1");
  EXPECT_EQ(got->serial, 12u);
  EXPECT_EQ(got->expires, kNow + 86400);
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_EQ(got->items[0].version, "1.4.0");
  EXPECT_EQ(got->items[0].build, 140);
  EXPECT_EQ(got->items[0].url, "https://updates.example.net/veskar_1.4.0.deb");
  EXPECT_EQ(got->items[0].length, kArtifact.size());
  // Only a lower serial is a replay: 12 passes against a last serial of 12, while the "replayed
  // serial" case below is refused with 10 against 11.
  EXPECT_TRUE(read(signer.signFeed(feed().dump()), 12).ok()) << "the same serial again";
  EXPECT_TRUE(read(signer.signFeed(feed().dump()), std::nullopt).ok()) << "first feed seen";
}

TEST_F(UpdateFeedTest, RefusesBadFeeds) {
  const Signer stranger;
  // Changes one item field and then signs the result, so the signature is valid and the refusal
  // has to come from the item checks.
  auto withItem = [&](const char* key, json value) {
    json f = feed();
    f["items"][0][key] = std::move(value);
    return signer.signFeed(f.dump());
  };
  auto with = [&](const char* key, json value) {
    json f = feed();
    f[key] = std::move(value);
    return signer.signFeed(f.dump());
  };
  // Builds an envelope whose payload was edited after signing. json writes object keys in sorted
  // order, so the first "1.4.0" found is the one in the url, ahead of version. The edit keeps the
  // length and leaves valid JSON, so the old signature is what no longer fits.
  std::string tampered = feed().dump();
  const std::string good = signer.signFeed(tampered);
  tampered.replace(tampered.find("1.4.0"), 5, "9.9.9");
  json tamperedEnvelope = json::parse(good);
  tamperedEnvelope["payload"] = base64_encode(Bytes(tampered.begin(), tampered.end()));

  struct Case {
    const char* name;
    std::string envelope;
    Code code;
  };
  // Each envelope departs from the good feed in one respect, so the expected code identifies the
  // check that caught it. The oversized case is 1048577 spaces, one byte over the cap; it is not
  // JSON either, so tooLarge shows that size is tested before parsing.
  const Case cases[] = {
      {"tampered payload", tamperedEnvelope.dump(), Code::badSignature},
      {"other key under a trusted id", stranger.signFeed(feed().dump()), Code::badSignature},
      {"unknown key id", signer.signFeed(feed().dump(), "k2"), Code::unknownKey},
      {"expired", with("expires", kNow.secondsSince1970()), Code::expired},
      {"replayed serial", with("serial", 10), Code::replayed},
      {"negative serial", with("serial", -1), Code::malformed},
      {"items not a list", with("items", "none"), Code::malformed},
      {"not JSON", "{\"keyId\"", Code::malformed},
      {"payload not JSON", signer.signFeed("[1,2]"), Code::malformed},
      {"over 1 MiB", std::string(update_feed::maxFeedBytes + 1, ' '), Code::tooLarge},
      {"http artifact", withItem("url", "http://updates.example.net/v.deb"), Code::badItem},
      {"artifact without host", withItem("url", "https:///v.deb"), Code::badItem},
      {"artifact address with a space", withItem("url", "https://u.example.net/a b.deb"),
       Code::badItem},
      {"version with shell text", withItem("version", "1.4;rm -rf ~"), Code::badItem},
      {"zero length", withItem("length", 0), Code::badItem},
      {"short hash", withItem("sha256", "abcd"), Code::badItem},
      {"signature not base64", withItem("signature", "!!"), Code::badItem},
  };
  for (const Case& c : cases) {
    auto result = read(c.envelope);
    // Has to be an ASSERT, as the next line reads error(), which needs a failed result.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().reason;
  }
}

TEST_F(UpdateFeedTest, ArtifactMustMatchLengthHashAndSignature) {
  auto got = read(signer.signFeed(feed().dump()));
  ASSERT_TRUE(got.ok());
  const UpdateItem item = got->items[0];
  Bytes flipped = kArtifact;
  // Keeps the length at 5000, so only the hash and signature can reveal the change. Byte 4000
  // falls in the fourth piece, 3072 to 4095.
  flipped[4000] ^= 1;
  Bytes longer = kArtifact;
  longer.push_back(0);
  Bytes shorter(kArtifact.begin(), kArtifact.end() - 1);
  UpdateItem otherSigner = item;
  // A temporary Signer with its own keys signs the genuine artifact: length and hash still match,
  // leaving the signature as the only mismatch.
  otherSigner.signature = Signer().signArtifact(kArtifact);

  struct Case {
    const char* name;
    UpdateItem item;
    Bytes artifact;
    bool accepted;
  };
  const Case cases[] = {
      {"as declared", item, kArtifact, true},
      {"one bit flipped", item, flipped, false},
      {"one byte more", item, longer, false},
      {"one byte less", item, shorter, false},
      {"signed by another key", otherSigner, kArtifact, false},
  };
  for (const Case& c : cases) {
    ArtifactVerifier verifier(c.item, signer.publicKey);
    // Stops feeding at the first false, as a download should. finish() is still called after that
    // and must report a problem for the overlong artifact, whose 5001st byte arrives in the last
    // piece.
    bool within = true;
    // Arrives in pieces, as a download does.
    for (std::size_t at = 0; at < c.artifact.size() && within; at += 1024)
      within = verifier.update(
          std::span(c.artifact).subspan(at, std::min<std::size_t>(1024, c.artifact.size() - at)));
    std::optional<std::string> problem = verifier.finish();
    EXPECT_EQ(!problem.has_value(), c.accepted) << c.name << ": " << problem.value_or("");
  }
}

TEST(UpdateFeedKeysTest, BuildKeysParseStrictly) {
  ASSERT_GE(sodium_init(), 0);
  // 32 bytes of 7 have the right length for a key. shortKey is equally good Base64 but decodes to
  // only 16 bytes, so its case tests the decoded length.
  const std::string key = base64_encode(Bytes(crypto_sign_PUBLICKEYBYTES, 7));
  const std::string shortKey = base64_encode(Bytes(16, 7));
  // Two ids may share one key, but one id may not appear twice. A single bad entry refuses the
  // whole text, even after a good one: the trailing comma leaves an empty second entry.
  const struct {
    std::string text;
    std::size_t keys;  // 0: refused
  } cases[] = {
      {"k1=" + key, 1},
      {"k1=" + key + ",k2=" + key, 2},
      {"", 0},
      {"k1=" + key + ",k1=" + key, 0},
      {"=" + key, 0},
      {"k1" + key, 0},
      {"k1=" + shortKey, 0},
      {"k1=" + key + ",", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = update_feed::parse_keys(c.text);
    EXPECT_EQ(keys.ok() ? keys->size() : 0u, c.keys);
  }
}

}  // namespace
}  // namespace veskar
