// The Internet checksum (RFC 1071) over packet bytes, fast enough for every byte a tunnel carries:
// sums are kept wide and in the machine's byte order (RFC 1071 section 2(B)), folded once at the
// end into the big-endian value a header holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veskar::net::inet_checksum {

// A running sum. Pieces added one after another must each start at an even offset of the whole,
// as headers and the payload after them do.
using Sum = std::uint64_t;

Sum add(std::span<const std::uint8_t> bytes, Sum sum = 0);
// A big-endian 16-bit value (a length, a protocol number) added to a sum.
Sum add_word(std::uint16_t value, Sum sum);
// The sum folded to 16 bits, as a big-endian number (0xffff for a valid packet's whole span).
std::uint16_t fold(Sum sum);

// The TCP and UDP pseudo-header's sum: the addresses of the IP header at `ip` (IPv4 or IPv6),
// the protocol and the transport segment's length.
Sum pseudo_header(const std::uint8_t* ip, bool v6, std::uint8_t protocol, std::size_t length);

// Reads and writes of big-endian header fields.
inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace veskar::net::inet_checksum
