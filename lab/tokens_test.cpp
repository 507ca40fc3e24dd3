// Lab tokens: minted through the blind-RSA exchange, accepted once each by the relay's check.
#include "lab/tokens.h"

#include <gtest/gtest.h>

namespace veskar::lab {
namespace {

TEST(LabTokens, MintedTokensAreAcceptedOnceAndForgeriesNever) {
  const auto& issuer = testing::TestIssuer::shared();
  auto tokens = mint_tokens(issuer, 3);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  ASSERT_EQ(tokens->size(), 3u);

  auto keys = read_issuer_keys("[" + issuer.issuer_key_json() + "]");
  ASSERT_TRUE(keys.ok()) << keys.error();
  auto check = TokenSpendCheck::create(*keys);
  ASSERT_TRUE(check.ok()) << check.error();

  for (const auto& t : *tokens) EXPECT_TRUE((*check)->accept(t.reveal()));
  EXPECT_FALSE((*check)->accept((*tokens)[0].reveal()));  // spent
  EXPECT_FALSE((*check)->accept(""));
  EXPECT_FALSE((*check)->accept("eyJub3QiOiJhIHRva2VuIn0"));

  // A token from another issuer does not verify against these keys.
  auto other = mint_tokens(testing::TestIssuer::generate(), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*check)->accept((*other)[0].reveal()));

  EXPECT_FALSE(read_issuer_keys("{}").ok());
}

}  // namespace
}  // namespace veskar::lab
