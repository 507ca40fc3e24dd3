// Variable-length integer encoding and decoding.
#include "transport/capsule/varint.h"

#include <algorithm>

namespace veskar::varint {

// Converts integers to and from a form whose first byte holds the length in its top two bits and
// the value's highest bits below them. Encoding picks the shortest of four lengths, and the vector
// overload goes through the span one, so both write the same bytes.
std::size_t encoded_length(std::uint64_t value) {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  return 8;
}

std::size_t encode(std::uint64_t value, std::span<std::uint8_t, 8> out) {
  // The length follows the value before clamping, so oversize values still take eight bytes.
  const std::size_t length = encoded_length(value);
  // Without the clamp, bits 62 and 63 of the value would mix with the length prefix.
  const std::uint64_t v = std::min(value, kMax);
  const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < length; ++i) {
    // High byte first: 15293 is 0x3bbd, so 0x3b | 0x40 gives 0x7b, then 0xbd.
    auto byte = static_cast<std::uint8_t>(v >> (8 * (length - 1 - i)));
    out[i] = i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte;
  }
  return length;
}

void encode(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[8];
  const std::size_t length = encode(value, std::span<std::uint8_t, 8>(bytes));
  out.insert(out.end(), bytes, bytes + length);
}

std::optional<Decoded> decode(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // Top bits 0 to 3 mean 1, 2, 4 or 8 bytes: 0x9d >> 6 is 2, so 4.
  const std::size_t length = std::size_t{1} << (in[0] >> 6);
  if (in.size() < length) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | in[i];
  return Decoded{value, length};
}

}  // namespace veskar::varint
