// BLAKE2s as WireGuard uses it (RFC 7693): the 32-byte hash, the keyed 16-byte MAC and
// HMAC-BLAKE2s, computed by OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace veskar::wg {

constexpr std::size_t kHashSize = 32;  // BLAKE2s-256
constexpr std::size_t kMacSize = 16;   // Keyed-BLAKE2s output of mac1, mac2 and cookies

using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;

// BLAKE2s-256 of the concatenated parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output; key of 1 to 32 bytes.
Mac blake2s_mac(Bytes key, Bytes data);
// Keyed BLAKE2s with any output size of 1 to 32 bytes (test vectors use other sizes).
void blake2s_keyed(Bytes key, Bytes data, std::span<std::uint8_t> out);
// HMAC (RFC 2104) over BLAKE2s-256, whose block is 64 bytes; writes 32 bytes to `out`.
void hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out);

}  // namespace veskar::wg
