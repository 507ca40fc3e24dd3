/*
 * Pins the byte layout of the token message, which signer and verifier must build identically for
 * a signature to hold.
 */
#include "trust/token_message.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace veskar::auth {
namespace {

TEST(TokenMessage, LayoutBindsDomainClassKeyIdAndNonce) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  // Distinct bytes, 0xa0 to 0xbf, so a shifted or reversed nonce would show.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string key_id = "0123456789abcdef";

  const auto standard = token_message(TokenClass::standard, key_id, nonce);
  // 15 domain bytes, a zero, the class byte, 16 id bytes, a zero and 32 nonce bytes make 66, so
  // the nonce starts at offset 34.
  ASSERT_EQ(standard.size(), 66u);
  EXPECT_EQ(std::string(standard.begin(), standard.begin() + 15), "veskar/token/v1");
  EXPECT_EQ(standard[15], 0x00);
  EXPECT_EQ(standard[16], 0x01);
  EXPECT_EQ(std::string(standard.begin() + 17, standard.begin() + 33), key_id);
  EXPECT_EQ(standard[33], 0x00);
  EXPECT_EQ(hex_encode(std::span(standard).subspan(34)), hex_encode(nonce));

  auto dedicated = token_message(TokenClass::dedicated_ip, key_id, nonce);
  EXPECT_EQ(dedicated[16], 0x02);
  dedicated[16] = 0x01;
  EXPECT_EQ(dedicated, standard);  // the class byte is the only difference

  EXPECT_EQ(token_message(TokenClass::standard, "abc", nonce).size(), 53u);  // 50 + k
}

}  // namespace
}  // namespace veskar::auth
