// The token message: what an access token's blind signature is over, binding a random nonce to
// the issuer key's class and id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace veskar::auth {

inline constexpr std::string_view kTokenMessageDomain = "veskar/token/v1";
inline constexpr std::size_t kNonceSize = 32;

// Byte that stands for a token class inside the message: 1 standard, 2 dedicated_ip.
std::uint8_t token_class_byte(TokenClass token_class);

// domain || 0x00 || class byte || key id || 0x00 || nonce; 66 bytes for a 16-character key id.
std::vector<std::uint8_t> token_message(TokenClass token_class, std::string_view key_id,
                                        std::span<const std::uint8_t, kNonceSize> nonce);

}  // namespace veskar::auth
