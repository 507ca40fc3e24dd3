// The flow of a logged packet, from IPv4 and IPv6 headers as the kernel hands them over.
#include "platform/flow/logged_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace veskar::flow {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// An IPv4 header of `protocol` (optionally with 4 bytes of options, a fragment offset), then
// ports 40000 -> 53 and the rest of a UDP header.
Bytes8 v4(std::uint8_t protocol, bool options = false, std::uint16_t fragment = 0) {
  // 0x45 is version 4 with a header of 5 words, 20 bytes. Total length and checksum stay zero, and
  // the rows below expect such packets to parse all the same.
  Bytes8 p = {0x45,
              0,
              0,
              0,
              0,
              0,
              static_cast<std::uint8_t>(fragment >> 8),
              static_cast<std::uint8_t>(fragment),
              64,
              protocol,
              0,
              0,
              10,
              64,
              0,
              2,
              192,
              168,
              1,
              1};
  if (options) {
    // The header length becomes 6 words, 24 bytes, to match the 4 option bytes; a parser assuming
    // 20 would read the options as ports.
    p[0] = 0x46;
    p.insert(p.end(), {1, 1, 1, 1});
  }
  p.insert(p.end(), {0x9c, 0x40, 0, 53, 0, 8, 0, 0});
  return p;
}

// An IPv6 header from fd00::2 to fe80::1, `extensions` (type, 8 bytes each), ports 40000 -> 443.
Bytes8 v6(std::uint8_t protocol, const std::vector<std::uint8_t>& extensions = {},
          std::uint16_t fragmentOffset = 0) {
  // The fixed header names whatever comes directly after it: the first extension, or the transport
  // protocol when there is none.
  std::uint8_t first = extensions.empty() ? protocol : extensions.front();
  Bytes8 p = {0x60, 0, 0, 0, 0, 0, first, 64};
  Bytes8 source(16, 0), destination(16, 0);
  source[0] = 0xfd, source[15] = 2;
  destination[0] = 0xfe, destination[1] = 0x80, destination[15] = 1;
  p.insert(p.end(), source.begin(), source.end());
  p.insert(p.end(), destination.begin(), destination.end());
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    // Each extension names its successor and the last one names the protocol. For `{0, 44}` and
    // protocol 17 the fixed header says 0, the first extension 44 and the second 17. The zero
    // length byte means 8 bytes in all.
    std::uint8_t next = i + 1 < extensions.size() ? extensions[i + 1] : protocol;
    Bytes8 header = {next, 0, 0, 0, 0, 0, 0, 0};
    if (extensions[i] == 44) {
      // The offset, in units of 8 bytes, fills the upper 13 bits of this field. An offset of 2
      // gives bytes 0x00 and 0x10.
      header[2] = static_cast<std::uint8_t>(fragmentOffset >> 5);
      header[3] = static_cast<std::uint8_t>(fragmentOffset << 3);
    }
    p.insert(p.end(), header.begin(), header.end());
  }
  p.insert(p.end(), {0x9c, 0x40, 0x01, 0xbb, 0, 8, 0, 0});
  return p;
}

TEST(LoggedPacket, FlowOfEachPacket) {
  const LoggedFlow udp4{FlowProtocol::Udp,
                        {*IpAddress::parse("10.64.0.2"), 40000},
                        {*IpAddress::parse("192.168.1.1"), 53}};
  LoggedFlow tcp4 = udp4;
  tcp4.protocol = FlowProtocol::Tcp;
  const LoggedFlow udp6{FlowProtocol::Udp,
                        {*IpAddress::parse("fd00::2"), 40000},
                        {*IpAddress::parse("fe80::1"), 443}};
  Bytes8 cut = v4(17);
  // Leaves the 20 header bytes and the source port, but not the destination port.
  cut.resize(22);
  Bytes8 cut6 = v6(17, {0});
  // Leaves the 40 fixed bytes and half of the 8-byte extension, so the walk has to stop before
  // stepping over it.
  cut6.resize(44);

  // The fragment values are the raw IPv4 field: 0x2000 sets only the more-fragments flag, leaving
  // the offset at 0, so the ports are present. 0x0010 is an offset of 16 units, 128 bytes into the
  // datagram, where the bytes are no longer ports.
  struct Row {
    const char* name;
    Bytes8 packet;
    std::optional<LoggedFlow> expected;
  } rows[] = {
      {"IPv4 UDP", v4(17), udp4},
      {"IPv4 TCP with options", v4(6, true), tcp4},
      {"IPv4 first fragment", v4(17, false, 0x2000), udp4},
      {"IPv4 later fragment", v4(17, false, 0x0010), std::nullopt},
      {"IPv4 ICMP", v4(1), std::nullopt},
      {"IPv4 ports cut off", cut, std::nullopt},
      {"IPv6 UDP", v6(17), udp6},
      {"IPv6 behind hop-by-hop and fragment headers", v6(17, {0, 44}), udp6},
      {"IPv6 later fragment", v6(17, {44}, 2), std::nullopt},
      {"IPv6 extension header cut off", cut6, std::nullopt},
      {"IPv6 no next header", v6(59), std::nullopt},
      {"neither version", {0x10, 0, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  // Compares whole optionals, so a refused packet must give no flow at all and an accepted one
  // must match in protocol and both endpoints.
  for (const auto& row : rows) EXPECT_EQ(parse_logged_packet(row.packet), row.expected) << row.name;
}

}  // namespace
}  // namespace veskar::flow
