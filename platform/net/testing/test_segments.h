// TCP segments and UDP datagrams built byte by byte for the tests of TUN merging and splitting,
// with valid checksums.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

namespace veskar::net::testing {

inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kFin = 0x01;

struct SegmentFields {
  bool v6 = false;
  bool udp = false;  // a datagram: seq, ack, flags, window and options do not apply
  std::array<std::uint8_t, 16> src{10, 9, 0, 2};
  std::array<std::uint8_t, 16> dst{10, 9, 0, 1};
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t window = 512;
  std::vector<std::uint8_t> options;  // a multiple of 4 bytes
  std::size_t payload = 1000;
  std::uint8_t fill = 0;  // payload byte i is fill + i
  std::uint16_t id = 0;   // IPv4 identification
};

inline std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (; n >= 2; p += 2, n -= 2) s += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
  if (n) s += static_cast<std::uint32_t>(p[0] << 8);
  return s;
}

inline std::uint16_t folded(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

inline void store16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, v >> 16);
  store16(p + 2, v);
}

// The TCP or UDP checksum of a whole packet, as a receiver checks it: 0xffff when valid.
inline std::uint16_t l4_check(const std::vector<std::uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = v6 ? 40 : 20;
  const std::size_t len = p.size() - ip;
  std::uint32_t s = v6 ? sum16(&p[8], 32) : sum16(&p[12], 8);
  s += (v6 ? p[6] : p[9]) + static_cast<std::uint32_t>(len);
  return folded(sum16(&p[ip], len, s));
}

inline std::vector<std::uint8_t> segment(const SegmentFields& fields) {
  const std::size_t ip = fields.v6 ? 40 : 20;
  const std::uint8_t protocol = fields.udp ? 17 : 6;
  const std::size_t tcp = fields.udp ? 8 : 20 + fields.options.size();
  std::vector<std::uint8_t> p(ip + tcp + fields.payload);
  if (fields.v6) {
    p[0] = 0x60;
    store16(&p[4], static_cast<std::uint32_t>(tcp + fields.payload));
    p[6] = protocol;
    p[7] = 64;
    std::copy(fields.src.begin(), fields.src.end(), &p[8]);
    std::copy(fields.dst.begin(), fields.dst.end(), &p[24]);
  } else {
    p[0] = 0x45;
    store16(&p[2], static_cast<std::uint32_t>(p.size()));
    store16(&p[4], fields.id);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = protocol;
    std::copy(fields.src.begin(), fields.src.begin() + 4, &p[12]);
    std::copy(fields.dst.begin(), fields.dst.begin() + 4, &p[16]);
    store16(&p[10], static_cast<std::uint16_t>(~folded(sum16(p.data(), 20))));
  }
  std::uint8_t* t = &p[ip];
  store16(t, fields.sport);
  store16(t + 2, fields.dport);
  for (std::size_t i = 0; i < fields.payload; ++i) {
    t[tcp + i] = static_cast<std::uint8_t>(fields.fill + i);
  }
  if (fields.udp) {
    store16(t + 4, static_cast<std::uint32_t>(tcp + fields.payload));
    const auto check = static_cast<std::uint16_t>(~l4_check(p));
    store16(t + 6, check == 0 ? 0xffff : check);  // zero would say "no checksum"
    return p;
  }
  store32(t + 4, fields.seq);
  store32(t + 8, fields.ack);
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = fields.flags;
  store16(t + 14, fields.window);
  std::copy(fields.options.begin(), fields.options.end(), t + 20);
  store16(t + 16, static_cast<std::uint16_t>(~l4_check(p)));
  return p;
}

}  // namespace veskar::net::testing
