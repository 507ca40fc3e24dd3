// Issuer key ids: the short name under which the directory publishes a token issuer's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veskar::auth {

// Leading SHA-256 digest bytes that name a key (16 hexadecimal characters).
inline constexpr std::size_t kKeyIdBytes = 8;

// Lower-case hex of the first 8 bytes of SHA-256 over the DER SubjectPublicKeyInfo, exactly as
// published.
std::string key_id_for_spki(std::span<const std::uint8_t> der);

}  // namespace veskar::auth
