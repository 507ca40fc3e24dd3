/*
 * Checks key ids against known SHA-256 prefixes, and checks that two encodings of one RSA key,
 * RSASSA-PSS and plain RSA, get different ids.
 */
#include "trust/key_id.h"

#include <gtest/gtest.h>

#include "trust/testing/test_issuer.h"

namespace veskar::auth {
namespace {

TEST(KeyId, FirstEightBytesOfSha256InLowerCaseHex) {
  EXPECT_EQ(key_id_for_spki({}), "e3b0c44298fc1c14");  // SHA-256 of no input
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(key_id_for_spki(abc), "ba7816bf8f01cfea");
  const auto& issuer = testing::TestIssuer::shared();
  EXPECT_EQ(key_id_for_spki(issuer.spki()).size(), 16u);
  EXPECT_NE(key_id_for_spki(issuer.spki()), key_id_for_spki(issuer.rsa_encryption_spki()));
}

}  // namespace
}  // namespace veskar::auth
