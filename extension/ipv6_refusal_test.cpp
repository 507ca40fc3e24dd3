/*
 * Builds IPv6 packets byte by byte in memory, passes them to IPv6Refusal::reply and compares the
 * answer at fixed offsets. packet() lays the fixed header before a payload and tcp() makes a
 * segment to use as that payload. The checksums inside the built packets are not valid, which does
 * not matter because reply does not check them. The address text and the checksum sum are also
 * tested directly. No sockets or devices are needed.
 */
#include "extension/ipv6_refusal.h"

#include <gtest/gtest.h>

#include "platform/ip_address.h"

namespace veskar {
namespace {

// The text must be a valid IPv6 address: the parse result is used unchecked, and the output has
// room for exactly 16 bytes.
IPv6Bytes addr(const char* text) {
  auto ip = IpAddress::parse(text);
  IPv6Bytes out{};
  std::copy(ip->bytes().begin(), ip->bytes().end(), out.begin());
  return out;
}

// An IPv6 packet from fd00::2 to `to` with `payload` after the fixed header.
Bytes packet(std::uint8_t nextHeader, const Bytes& payload, const char* to = "2001:db8::1",
             const char* from = "fd00::2") {
  Bytes p(40, 0);
  p[0] = 0x60;
  // Always the true payload length; tests that need a mismatch change the packet's size
  // afterwards.
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = nextHeader;
  p[7] = 64;
  auto s = addr(from), d = addr(to);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// offsetWords goes into the header without changing the segment's real size, so a test can claim a
// header that is too short or longer than the segment. The 0xAB fill stands in the data and in the
// fields not set here.
Bytes tcp(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t data = 0,
          std::uint8_t offsetWords = 5) {
  Bytes s(20 + data, 0xAB);
  s[0] = 0x30, s[1] = 0x39;  // 12345
  s[2] = 0x01, s[3] = 0xBB;  // 443
  for (int i = 0; i < 4; ++i) {
    s[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    s[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  s[12] = static_cast<std::uint8_t>(offsetWords << 4);
  s[13] = flags;
  return s;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The cases cover a tie between two runs (the left one is shortened), a single zero group (kept as
// "0"), upper case and leading zeros, runs at either end, and an IPv4-mapped address, whose tail
// stays in hex.
TEST(IPv6Text, FormsAddressesForComparison) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"FD00:0:0:0:0:0:0:0053", "fd00::53"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv6Text(addr(c.in)), c.out) << c.in;
  }
}

// TCP fields sit 40 bytes further on in the reply: sequence at 44, acknowledgment at 48, data
// offset at 52, flags at 53. In the third case 0xFFFFFFFF plus one for the SYN wraps around to 0.
TEST(IPv6Refusal, ResetsFollowTheRefusedSegment) {
  struct Case {
    const char* name;
    Bytes segment;
    std::uint32_t seq, ack;
    std::uint8_t flags;
  } cases[] = {
      {"SYN", tcp(1000, 0, 0x02), 0, 1001, 0x14},
      {"ACK with 100 data bytes", tcp(5, 777, 0x18, 100), 777, 0, 0x04},
      {"SYN at the top of the sequence space", tcp(0xFFFFFFFF, 0, 0x02), 0, 0, 0x14},
      {"FIN with 3 data bytes, no ACK", tcp(10, 0, 0x01, 3), 0, 14, 0x14},
  };
  for (const auto& c : cases) {
    auto reply = IPv6Refusal::reply(packet(6, c.segment), {});
    ASSERT_TRUE(reply) << c.name;
    ASSERT_EQ(reply->size(), 60u) << c.name;
    EXPECT_EQ((*reply)[6], 6);
    EXPECT_EQ((*reply)[7], 64);
    EXPECT_EQ((*reply)[5], 20);
    // Addresses and ports are swapped.
    EXPECT_TRUE(std::equal(reply->begin() + 8, reply->begin() + 24, addr("2001:db8::1").begin()));
    EXPECT_TRUE(std::equal(reply->begin() + 24, reply->begin() + 40, addr("fd00::2").begin()));
    EXPECT_EQ((*reply)[40], 0x01);
    EXPECT_EQ((*reply)[41], 0xBB);
    EXPECT_EQ((*reply)[42], 0x30);
    EXPECT_EQ(be32(*reply, 44), c.seq) << c.name;
    EXPECT_EQ(be32(*reply, 48), c.ack) << c.name;
    EXPECT_EQ((*reply)[52], 0x50);
    EXPECT_EQ((*reply)[53], c.flags) << c.name;
  }
}

TEST(IPv6Refusal, LeavesUnanswerablePacketsAlone) {
  // The header still declares 40 + 8 = 48 bytes after the cut to 45, so the length check refuses
  // it.
  Bytes truncated = packet(17, Bytes(8, 0));
  truncated.resize(45);
  // Long enough to pass the size check, so that the version alone decides.
  Bytes v4(60, 0);
  v4[0] = 0x45;
  struct Case {
    const char* name;
    Bytes p;
  } cases[] = {
      {"a reset", packet(6, tcp(1, 2, 0x14))},
      {"a segment shorter than 20 bytes", packet(6, Bytes(19, 0))},
      {"data offset 4", packet(6, tcp(1, 0, 0x02, 0, 4))},
      {"header longer than the segment", packet(6, tcp(1, 0, 0x02, 0, 15))},
      {"ICMPv6 echo request", packet(58, Bytes{128, 0, 0, 0, 0, 1, 0, 1})},
      {"multicast", packet(17, Bytes(8, 0), "ff02::1")},
      {"from ::", packet(17, Bytes(8, 0), "2001:db8::1", "::")},
      {"truncated", truncated},
      {"IPv4", v4},
      {"shorter than a header", Bytes{0x60, 0, 0}},
  };
  // No exempt addresses are given, so each refusal comes from the packet itself.
  for (const auto& c : cases) EXPECT_FALSE(IPv6Refusal::reply(c.p, {})) << c.name;
}

TEST(IPv6Refusal, UnreachableCodesAndQuotes) {
  auto udp = IPv6Refusal::reply(packet(17, Bytes(8, 1)), {});
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)[6], 58);
  EXPECT_EQ((*udp)[40], 1);
  EXPECT_EQ((*udp)[41], 4);
  // IPv6 header, ICMPv6 header, then the whole refused packet of 40 + 8 bytes.
  EXPECT_EQ(udp->size(), 40u + 8 + 48);

  // Any next header besides TCP, UDP and ICMPv6 gets code 1.
  for (std::uint8_t nh : {0, 50}) {
    auto other = IPv6Refusal::reply(packet(nh, Bytes(8, 1)), {});
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)[41], 1) << int(nh);
  }

  // The refused packet is 1500 bytes, of which 1232 are quoted: the payload length is 8 + 1232 =
  // 1240 and the reply is 1280 bytes in all.
  auto big = IPv6Refusal::reply(packet(17, Bytes(1460, 7)), {});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1280u);
  EXPECT_EQ((*big)[4] << 8 | (*big)[5], 1240);

  // Bytes beyond the declared length are not quoted.
  Bytes padded = packet(17, Bytes(8, 1));
  // Ten bytes past the declared 48; the reply must come out as long as for the unpadded packet.
  padded.insert(padded.end(), 10, 0xEE);
  auto quoted = IPv6Refusal::reply(padded, {});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->size(), 40u + 8 + 48);
}

TEST(IPv6Refusal, ExemptDestinationsPassAndEmptySetRefusesAll) {
  const std::set<std::string> exempt{"fd00::53"};
  // The long spelling becomes the same 16 bytes, and ipv6Text writes them back as "fd00::53", so
  // the entry matches.
  EXPECT_FALSE(IPv6Refusal::reply(packet(17, Bytes(8, 0), "fd00:0:0::0053"), exempt));
  EXPECT_TRUE(IPv6Refusal::reply(packet(17, Bytes(8, 0), "fd00::54"), exempt));
  EXPECT_TRUE(IPv6Refusal::reply(packet(17, Bytes(8, 0), "fd00::53"), {}));
}

TEST(IPv6Refusal, ChecksumAddTakesBigEndianWordsAndAnOddHighByte) {
  std::uint32_t sum = 0;
  // 0x12 and 0x34 form one word, and the leftover 0x56 counts as 0x5600, making 0x6834. The result
  // is the raw sum, not yet folded or complemented.
  IPv6Refusal::checksumAdd(Bytes{0x12, 0x34, 0x56}, sum);
  EXPECT_EQ(sum, 0x1234u + 0x5600u);
}

}  // namespace
}  // namespace veskar
