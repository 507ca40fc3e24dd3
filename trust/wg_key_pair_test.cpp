/*
 * Checks generated WireGuard key pairs against a second X25519 implementation, OpenSSL, by
 * deriving the public key again from the stored private key. The first test uses the system's
 * entropy; the second passes in its own entropy functions to fix the drawn bytes or force a
 * failure.
 */
#include "trust/wg_key_pair.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/base64.h"

namespace veskar {
namespace {

// X25519 of the private key and the base point, computed by OpenSSL as an independent check.
std::string openssl_public_key(std::span<const std::uint8_t> private_key) {
  // OpenSSL returns null for a private key of the wrong length. The key test below then skips the
  // export, EVP_PKEY_free accepts null, and the empty result makes the caller's comparison fail.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                               private_key.size());
  std::uint8_t out[32];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = sizeof out;
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, out, &len) == 1;
  EVP_PKEY_free(key);
  return ok ? base64_encode(std::span<const std::uint8_t>(out, len)) : "";
}

TEST(WgKeyPair, PublicKeyIsTheBasePointProduct) {
  auto a = generate_wg_key_pair();
  auto b = generate_wg_key_pair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
  for (const auto* pair : {&*a, &*b}) {
    const auto text = pair->private_key.secret().reveal();
    // 32 bytes take 44 Base64 characters: ten full groups of three bytes give 40, and the last two
    // bytes give 4 with padding.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(pair->public_key.size(), 44u);
    auto raw = base64_decode(text);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(pair->public_key, openssl_public_key(*raw));
  }
}

TEST(WgKeyPair, KeyIsStoredAsDrawnAndEntropyFailureIsRng) {
  // All-0xff bytes would change under clamping; they must come back unchanged.
  auto all_ones = [](void* buffer, std::size_t length) {
    std::memset(buffer, 0xff, length);
    return 0;
  };
  auto pair = generate_wg_key_pair(all_ones);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->private_key.secret().reveal(),
            base64_encode(std::vector<std::uint8_t>(32, 0xff)));
  // OpenSSL clamps the scalar during its own computation, so the public keys agree although the
  // stored private key is unclamped.
  EXPECT_EQ(pair->public_key, openssl_public_key(std::vector<std::uint8_t>(32, 0xff)));

  auto failing = [](void*, std::size_t) { return -1; };
  EXPECT_EQ(generate_wg_key_pair(failing).error(), (AccountError{AccountError::Rng, {}}));
}

}  // namespace
}  // namespace veskar
