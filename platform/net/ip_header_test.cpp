// Which bytes count as an IP header, and the fields read from them.
#include "platform/net/ip_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskar::net {
namespace {

// An IPv4 packet of `size` bytes: header length `ihl` words, fragment word `fragment`, UDP.
std::vector<std::uint8_t> v4(std::size_t size, int ihl = 5, std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> p(size);
  if (size > 0) p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  if (size >= 20) {
    p[2] = 0x05, p[3] = 0xdc;  // 1500
    p[6] = static_cast<std::uint8_t>(fragment >> 8), p[7] = static_cast<std::uint8_t>(fragment);
    p[9] = 17;
    for (int i = 0; i < 8; ++i) p[12 + i] = static_cast<std::uint8_t>(i + 1);
  }
  return p;
}

// An IPv6 packet of `size` bytes with next header 44 (a fragment header) and payload length 1000.
std::vector<std::uint8_t> v6(std::size_t size) {
  std::vector<std::uint8_t> p(size);
  p[0] = 0x60;
  if (size >= 40) {
    p[4] = 0x03, p[5] = 0xe8;
    p[6] = 44;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return p;
}

TEST(IpHeader, ReadsTheFixedHeaderOrRefusesACutOne) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> packet;
    bool read;
    bool v6 = false;
    std::size_t length = 0, total = 0, offset = 0;
    bool more = false;
    std::uint8_t protocol = 0;
  };
  std::vector<std::uint8_t> other = v4(20);
  other[0] = 0x55;
  const Case cases[] = {
      {"empty", {}, false},
      {"IPv4, no options", v4(28), true, false, 20, 1500, 0, false, 17},
      {"IPv4 with options", v4(28, 6), true, false, 24, 1500, 0, false, 17},
      {"IPv4 options cut", v4(23, 6), false},
      {"IPv4 header length under 20", v4(28, 4), false},
      {"IPv4 shorter than 20", v4(19), false},
      {"IPv4 first fragment", v4(28, 5, 0x2000), true, false, 20, 1500, 0, true, 17},
      {"IPv4 last fragment", v4(28, 5, 185), true, false, 20, 1500, 1480, false, 17},
      {"IPv4 don't-fragment only", v4(28, 5, 0x4000), true, false, 20, 1500, 0, false, 17},
      {"IPv6", v6(48), true, true, 40, 1040, 0, false, 44},
      {"IPv6 shorter than 40", v6(39), false},
      {"version 5", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = read_ip_header(c.packet);
    ASSERT_EQ(h.has_value(), c.read);
    if (!h) continue;
    EXPECT_EQ(h->v6, c.v6);
    EXPECT_EQ(h->length, c.length);
    EXPECT_EQ(h->total_length, c.total);
    EXPECT_EQ(h->fragment_offset, c.offset);
    EXPECT_EQ(h->more_fragments, c.more);
    EXPECT_EQ(h->fragment(), c.offset != 0 || c.more);
    EXPECT_EQ(h->protocol, c.protocol);
    // The addresses are the packet's own bytes, source before destination.
    const std::size_t at = c.v6 ? 8 : 12, size = c.v6 ? 16 : 4;
    EXPECT_EQ(h->source.data(), c.packet.data() + at);
    EXPECT_EQ(h->source.size(), size);
    EXPECT_EQ(h->destination.data(), c.packet.data() + at + size);
    EXPECT_EQ(h->destination.size(), size);
  }
}

}  // namespace
}  // namespace veskar::net
