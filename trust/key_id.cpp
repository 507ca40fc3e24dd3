// Issuer key ids from SHA-256 of the published key bytes.
#include "trust/key_id.h"

#include <openssl/evp.h>

#include "platform/hex.h"

namespace veskar::auth {

std::string key_id_for_spki(std::span<const std::uint8_t> der) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over bytes in memory fails only when the library cannot allocate.
  if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_encode(std::span<const std::uint8_t>(digest, kKeyIdBytes));
}

}  // namespace veskar::auth
