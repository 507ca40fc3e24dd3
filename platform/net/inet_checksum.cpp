// One's-complement sums 8 bytes at a time: each 64-bit load is added as two 32-bit halves, so
// the 64-bit accumulator cannot overflow for any packet, and the carries are folded in at the end.
#include "platform/net/inet_checksum.h"

#include <bit>
#include <cstring>

namespace veskar::net::inet_checksum {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

Sum add(std::span<const std::uint8_t> bytes, Sum sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  Sum a = 0, b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a += (x & 0xffffffff) + (x >> 32);
    b += (y & 0xffffffff) + (y >> 32);
  }
  sum += a + b;
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    sum += x;
  }
  if (n >= 2) {
    std::uint16_t x;
    std::memcpy(&x, p, 2);
    sum += x;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high half of a big-endian word.
    const std::uint8_t word[2] = {*p, 0};
    std::uint16_t x;
    std::memcpy(&x, word, 2);
    sum += x;
  }
  return sum;
}

Sum add_word(std::uint16_t value, Sum sum) {
  const std::uint8_t word[2] = {static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value)};
  std::uint16_t x;
  std::memcpy(&x, word, 2);
  return sum + x;
}

std::uint16_t fold(Sum sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto native = static_cast<std::uint16_t>(sum);
  std::uint8_t word[2];
  std::memcpy(word, &native, 2);
  return static_cast<std::uint16_t>(word[0] << 8 | word[1]);
}

Sum pseudo_header(const std::uint8_t* ip, bool v6, std::uint8_t protocol, std::size_t length) {
  Sum sum = v6 ? add({ip + 8, 32}) : add({ip + 12, 8});
  sum = add_word(protocol, sum);
  sum = add_word(static_cast<std::uint16_t>(length >> 16), sum);
  return add_word(static_cast<std::uint16_t>(length), sum);
}

}  // namespace veskar::net::inet_checksum
