/*
 * Takes TokenRequest through blinding, signing and finalisation, with a test issuer signing in
 * place of the service. sign_all turns the wire request into blind signatures, and the resulting
 * tokens are checked by a TokenVerifier that holds only the public key. The failure tests alter
 * the key record or the signatures and compare the error kind, plus the reason where this layer
 * sets it. Since finalize consumes the request, each test reads wire_request first.
 */
#include "trust/token_request.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/base64.h"
#include "trust/key_id.h"
#include "trust/testing/test_issuer.h"
#include "trust/token_verify.h"

namespace veskar {
namespace {

using testing::TestIssuer;

// Keeps the order of the messages, which finalize relies on. A message the issuer refuses makes
// value() fail here rather than in the code under test.
std::vector<std::string> sign_all(const TestIssuer& issuer, const IssueTokensRequest& wire) {
  std::vector<std::string> out;
  for (const auto& m : wire.blinded_messages) {
    out.push_back(base64_encode(issuer.sign_blinded(base64_decode(m).value()).value()));
  }
  return out;
}

TEST(TokenRequest, BlindsSignsAndFinalizesIntoVerifiableTokens) {
  const auto& issuer = TestIssuer::shared();
  // Both classes are run because the class byte is part of the signed message, so each gives
  // different bytes to sign and verify.
  for (auto token_class : {TokenClass::standard, TokenClass::dedicated_ip}) {
    auto request = TokenRequest::create(issuer.issuer_key(token_class), 3);
    ASSERT_TRUE(request.ok()) << request.error().reason;
    const auto wire = request->wire_request();
    EXPECT_EQ(wire.class_, token_class);
    EXPECT_EQ(wire.key_id, issuer.key_id());
    ASSERT_EQ(wire.blinded_messages.size(), 3u);
    EXPECT_EQ(request->wire_request(), wire);  // reading does not change it

    auto tokens = std::move(*request).finalize(sign_all(issuer, wire));
    ASSERT_TRUE(tokens.ok()) << tokens.error().reason;
    ASSERT_EQ(tokens->size(), 3u);
    const auto verifier = TokenVerifier::create({issuer.issuer_key(token_class)}).value();
    for (const auto& token : *tokens) {
      EXPECT_EQ(token.class_, token_class);
      EXPECT_EQ(token.key_id, issuer.key_id());
      // 32 bytes make ten full groups of three and two bytes over, so 11 groups of four
      // characters, 44 in all, with one "=" at the end. The randomizer has the same length.
      EXPECT_EQ(token.nonce.size(), 44u);
      EXPECT_EQ(token.nonce.back(), '=');
      EXPECT_EQ(token.msg_randomizer.size(), 44u);
      EXPECT_EQ(token.msg_randomizer.back(), '=');
      EXPECT_EQ(base64_decode(token.signature)->size(), 256u);
      EXPECT_TRUE(verifier.verify(auth::encode_header(token).value()).ok());
    }
  }
}

TEST(TokenRequest, EveryRequestIsFresh) {
  const auto key = TestIssuer::shared().issuer_key();
  const auto a = TokenRequest::create(key, 2).value().wire_request();
  const auto b = TokenRequest::create(key, 2).value().wire_request();
  std::set<std::string> all(a.blinded_messages.begin(), a.blinded_messages.end());
  all.insert(b.blinded_messages.begin(), b.blinded_messages.end());
  // The set drops duplicates, so 4 means that no blinded message recurs, within a request or
  // between two requests for the same key.
  EXPECT_EQ(all.size(), 4u);
}

TEST(TokenRequest, IssuerKeyIsCheckedBeforeAnyBlinding) {
  const auto& issuer = TestIssuer::shared();
  const auto good = issuer.issuer_key();

  // The key id stays correct, so only the strict Base64 decoding can refuse this record.
  auto unpadded = good;
  while (unpadded.public_key.back() == '=') unpadded.public_key.pop_back();
  auto upper = good;
  for (auto& ch : upper.key_id) ch = static_cast<char>(std::toupper(ch));
  auto plain_rsa = good;
  const auto plain_spki = issuer.rsa_encryption_spki();
  plain_rsa.public_key = base64_encode(plain_spki);
  // The id is recomputed for the altered key. With the old one the record would fail at the id
  // check and never reach the check of the algorithm identifier.
  plain_rsa.key_id = auth::key_id_for_spki(plain_spki);
  const auto small = TestIssuer::generate(1024).issuer_key();

  struct Case {
    const char* name;
    IssuerKey key;
    TokenError::Kind kind;
    const char* reason;  // nullptr: the blind-RSA layer's text
  };
  const Case cases[] = {
      {"padding lost", unpadded, TokenError::Invalid, "issuer key"},
      {"upper-case key id", upper, TokenError::Invalid, "issuer key id"},
      {"rsaEncryption identifier", plain_rsa, TokenError::Crypto, nullptr},
      {"1024-bit modulus", small, TokenError::Crypto, nullptr},
  };
  for (const auto& c : cases) {
    auto got = TokenRequest::create(c.key, 1);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    // Reasons from the blind-RSA layer are not pinned, so its wording can change without breaking
    // this table.
    if (c.reason != nullptr) {
      EXPECT_EQ(got.error().reason, c.reason) << c.name;
    }
  }
}

// Zero signatures match zero pending tokens, so this is a success with no tokens rather than a
// count mismatch.
TEST(TokenRequest, EmptyRequest) {
  auto request = TokenRequest::create(TestIssuer::shared().issuer_key(), 0).value();
  EXPECT_TRUE(request.wire_request().blinded_messages.empty());
  auto tokens = std::move(request).finalize({});
  ASSERT_TRUE(tokens.ok());
  EXPECT_TRUE(tokens->empty());
}

TEST(TokenRequest, FinalizeFailsAsAWhole) {
  const auto& issuer = TestIssuer::shared();
  // Each block needs its own request, as finalize uses one up even when it fails.
  auto make = [&] { return TokenRequest::create(issuer.issuer_key(), 3).value(); };

  {
    auto request = make();
    auto sigs = sign_all(issuer, request.wire_request());
    sigs.pop_back();
    auto got = std::move(request).finalize(sigs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), TokenError::count_mismatch(2, 3));
  }
  {
    auto request = make();
    auto sigs = sign_all(issuer, request.wire_request());
    // A 256-byte signature encodes to 344 characters ending in "==". Dropping one leaves 343,
    // which fails at decoding, before any unblinding.
    sigs[1].pop_back();  // padding now wrong
    auto got = std::move(request).finalize(sigs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), TokenError::invalid("blind signature"));
  }
  {
    auto request = make();
    auto sigs = sign_all(issuer, request.wire_request());
    // Both signatures are genuine, but each now meets the other token's message and blinding
    // secret. The failure shows that position decides which signature belongs to which token.
    std::swap(sigs[1], sigs[2]);
    auto got = std::move(request).finalize(sigs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, TokenError::Crypto);
  }
  {
    auto request = make();
    auto sigs = sign_all(issuer, request.wire_request());
    auto raw = base64_decode(sigs[2]).value();
    // The encoding stays valid and only one bit differs. As the entry is the last of three, the
    // two tokens before it have already verified, yet none is returned.
    raw[7] ^= 0x10;
    sigs[2] = base64_encode(raw);
    auto got = std::move(request).finalize(sigs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, TokenError::Crypto);
  }
}

}  // namespace
}  // namespace veskar
