// Builds the signed token message.
#include "trust/token_message.h"

#include <algorithm>

namespace veskar::auth {

std::uint8_t token_class_byte(TokenClass token_class) {
  return token_class == TokenClass::dedicated_ip ? 2 : 1;
}

std::vector<std::uint8_t> token_message(TokenClass token_class, std::string_view key_id,
                                        std::span<const std::uint8_t, kNonceSize> nonce) {
  // Sized up front: GCC 12 misreads a chain of inserts as an overflow.
  std::vector<std::uint8_t> out(kTokenMessageDomain.size() + key_id.size() + 3 + kNonceSize);
  auto at = std::copy(kTokenMessageDomain.begin(), kTokenMessageDomain.end(), out.begin());
  *at++ = 0x00;
  *at++ = token_class_byte(token_class);
  at = std::copy(key_id.begin(), key_id.end(), at);
  *at++ = 0x00;
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

}  // namespace veskar::auth
