// The wide checksum agrees with RFC 1071's word-by-word sum for every length and split.
#include "platform/net/inet_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace veskar::net {
namespace {

std::uint16_t reference(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

TEST(InetChecksum, AgreesWithTheWordByWordSum) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t x = 12345;
  for (std::size_t n = 0; n < 200; ++n) {
    EXPECT_EQ(inet_checksum::fold(inet_checksum::add(bytes)), reference(bytes)) << n << " bytes";
    // Split at every even offset: pieces add up to the whole.
    for (std::size_t at = 0; at <= n; at += 2) {
      const std::span<const std::uint8_t> all(bytes);
      EXPECT_EQ(inet_checksum::fold(
                    inet_checksum::add(all.subspan(at), inet_checksum::add(all.first(at)))),
                reference(bytes))
          << n << " bytes split at " << at;
    }
    x = x * 1103515245 + 12345;
    bytes.push_back(static_cast<std::uint8_t>(x >> 16));
  }
  std::vector<std::uint8_t> ones(70000, 0xff);
  EXPECT_EQ(inet_checksum::fold(inet_checksum::add(ones)), reference(ones));
  EXPECT_EQ(inet_checksum::fold(inet_checksum::add_word(0x1234, 0)), 0x1234);
}

}  // namespace
}  // namespace veskar::net
