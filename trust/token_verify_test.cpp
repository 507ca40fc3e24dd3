/*
 * Runs tokens through a real blind-signing round trip, then checks what TokenVerifier makes of
 * them. issue_one acts as both client and issuer, and the tests encode its token, intact or with
 * one field altered, and pass the header to verify. A refusal is judged by its reason, which shows
 * the step that stopped it. The last test covers create, where one bad key fails the whole set.
 */
#include "trust/token_verify.h"

#include <gtest/gtest.h>

#include "core/token_header.h"
#include "platform/base64.h"
#include "trust/testing/test_issuer.h"
#include "trust/token_request.h"

namespace veskar {
namespace {

using testing::TestIssuer;

// The request is made for a count of one, so there is one blinded message to sign and one token to
// take. finalize consumes the request, hence the move.
AccessToken issue_one(const TestIssuer& issuer, TokenClass token_class) {
  auto request = TokenRequest::create(issuer.issuer_key(token_class), 1).value();
  auto blinded = base64_decode(request.wire_request().blinded_messages[0]).value();
  auto sig = base64_encode(issuer.sign_blinded(blinded).value());
  return std::move(request).finalize({sig}).value().at(0);
}

TEST(TokenVerifier, AcceptsIssuedTokensAndNamesTheirNonce) {
  const auto& issuer = TestIssuer::shared();
  const auto token = issue_one(issuer, TokenClass::standard);
  const auto verifier = TokenVerifier::create({issuer.issuer_key()}).value();
  auto got = verifier.verify(auth::encode_header(token).value());
  ASSERT_TRUE(got.ok()) << got.error().reason;
  EXPECT_EQ(got->class_, TokenClass::standard);
  EXPECT_EQ(got->key_id, issuer.key_id());
  // verify returns raw nonce bytes while the token carries Base64, so one side is re-encoded.
  EXPECT_EQ(base64_encode(got->nonce), token.nonce);
}

TEST(TokenVerifier, RefusesWhatTheIssuerDidNotSign) {
  const auto& issuer = TestIssuer::shared();
  const auto other = TestIssuer::generate(2048);
  const auto token = issue_one(issuer, TokenClass::standard);
  // The signing key is second in the set, so its position does not give it away.
  const auto verifier = TokenVerifier::create({other.issuer_key(), issuer.issuer_key()}).value();

  auto with = [&](auto change) {
    auto t = token;
    change(t);
    return auth::encode_header(t).value();
  };
  // Changes one bit of the decoded bytes and re-encodes them, so the field keeps its length and
  // stays valid Base64. The refusal must then come from the signature check, not from "token
  // fields".
  auto flip = [](std::string& b64, std::size_t at) {
    auto raw = base64_decode(b64).value();
    raw[at] ^= 0x01;
    b64 = base64_encode(raw);
  };
  struct Case {
    const char* name;
    std::string header;
    const char* reason;
  };
  const Case cases[] = {
      {"not a header", "%%%", "token header"},
      {"unknown key id", with([](AccessToken& t) { t.key_id = "0000000000000000"; }),
       "unknown key"},
      {"class changed", with([](AccessToken& t) { t.class_ = TokenClass::dedicated_ip; }),
       "token class"},
      {"short nonce", with([](AccessToken& t) { t.nonce = "AAAA"; }), "token fields"},
      {"randomizer not Base64", with([](AccessToken& t) { t.msg_randomizer = "*"; }),
       "token fields"},
      {"nonce changed", with([&](AccessToken& t) { flip(t.nonce, 0); }), "signature"},
      {"randomizer changed", with([&](AccessToken& t) { flip(t.msg_randomizer, 31); }),
       "signature"},
      {"signature changed", with([&](AccessToken& t) { flip(t.signature, 100); }), "signature"},
  };
  for (const auto& c : cases) {
    auto got = verifier.verify(c.header);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().reason, c.reason) << c.name;
  }
  // The same token under a verifier that lacks its key.
  EXPECT_EQ(TokenVerifier::create({other.issuer_key()})
                .value()
                .verify(auth::encode_header(token).value())
                .error()
                .reason,
            "unknown key");
}

TEST(TokenVerifier, RefusesUnusableKeys) {
  const auto& issuer = TestIssuer::shared();
  auto wrong_id = issuer.issuer_key();
  wrong_id.key_id = "0123456789abcdef";
  auto not_base64 = issuer.issuer_key();
  not_base64.public_key = "!";
  EXPECT_FALSE(TokenVerifier::create({wrong_id}).ok());
  // The usable key comes first, so the failure is due to the second entry alone.
  EXPECT_FALSE(TokenVerifier::create({issuer.issuer_key(), not_base64}).ok());
  EXPECT_TRUE(TokenVerifier::create({}).ok());
}

}  // namespace
}  // namespace veskar
