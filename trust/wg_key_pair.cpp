// WireGuard key pairs: 32 bytes from getentropy and their X25519 public key. Every copy of the
// private key is zeroed before returning, on failure as on success.
#include "trust/wg_key_pair.h"

#include <sodium.h>
#include <unistd.h>

#include <array>

#include "platform/base64.h"
#include "platform/secret.h"

namespace veskar {

Result<WgKeyPair, AccountError> generate_wg_key_pair() {
  return generate_wg_key_pair(&getentropy);
}

Result<WgKeyPair, AccountError> generate_wg_key_pair(EntropySource entropy) {
  std::array<std::uint8_t, crypto_scalarmult_curve25519_SCALARBYTES> drawn{};
  std::array<std::uint8_t, crypto_scalarmult_curve25519_SCALARBYTES> secret{};
  std::array<std::uint8_t, crypto_scalarmult_curve25519_BYTES> public_key{};
  auto wipe = [&] {
    secure_zero(drawn.data(), drawn.size());
    secure_zero(secret.data(), secret.size());
  };
  if (entropy(drawn.data(), drawn.size()) != 0) {
    wipe();
    return err(AccountError{AccountError::Rng, {}});
  }
  // X25519 clamps its own copy; the stored key stays as drawn.
  secret = drawn;
  if (sodium_init() < 0 ||
      crypto_scalarmult_curve25519_base(public_key.data(), secret.data()) != 0) {
    wipe();
    return err(AccountError{AccountError::Rng, {}});
  }
  std::string private_text = base64_encode(drawn);
  WgKeyPair pair{WgPrivateKey(private_text), base64_encode(public_key)};
  secure_clear(private_text);
  wipe();
  return pair;
}

}  // namespace veskar
