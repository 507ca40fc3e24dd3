// QUIC variable-length integers (RFC 9000, section 16), shared by capsules and HTTP/3 datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veskar::varint {

// Largest value the encoding can carry: 2^62 - 1 (RFC 9000, section 16).
inline constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

// Appends `value` in the shortest form; values above kMax are written as kMax in eight bytes.
void encode(std::uint64_t value, std::vector<std::uint8_t>& out);
// The same into `out`; returns the bytes written.
std::size_t encode(std::uint64_t value, std::span<std::uint8_t, 8> out);

// Number of bytes `encode` writes for `value`.
std::size_t encoded_length(std::uint64_t value);

struct Decoded {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken
  bool operator==(const Decoded&) const = default;
};

// Reads one integer at the front of `in` in any of its four lengths; nullopt when cut short.
std::optional<Decoded> decode(std::span<const std::uint8_t> in);

}  // namespace veskar::varint
