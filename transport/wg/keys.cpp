// X25519 through libsodium and the strict key-text decoder.
#include "transport/wg/keys.h"

#include <sodium.h>

#include "platform/base64.h"

namespace veskar::wg {

// libsodium clamps the scalar itself, so any 32 bytes serve as a private key.
PublicKey public_key_of(const SecretKey& private_key) {
  PublicKey out{};
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
  return out;
}

bool x25519(const SecretKey& private_key, std::span<const std::uint8_t, kKeySize> public_key,
            SecretKey& shared) {
  // libsodium returns nonzero for an all-zero result; shared must not be used then.
  return crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) == 0;
}

Result<SecretKey, KeyError> decode_secret_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kKeySize) {
    // Text that decodes to the wrong length may still hold secret bytes, so they are wiped before
    // the refusal.
    if (bytes) secure_clear(*bytes);
    return err(KeyError::Invalid);
  }
  SecretKey key(std::span<const std::uint8_t, kKeySize>(bytes->data(), kKeySize));
  // key now holds its own copy, so the decoded buffer is wiped here.
  secure_clear(*bytes);
  return key;
}

Result<PublicKey, KeyError> decode_public_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kKeySize) return err(KeyError::Invalid);
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace veskar::wg
