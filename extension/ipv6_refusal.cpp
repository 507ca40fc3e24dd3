// Local IPv6 refusal: the TCP reset and ICMPv6 unreachable replies and their checksums.
#include "extension/ipv6_refusal.h"

#include <algorithm>
#include <cstdio>

namespace veskar {
namespace {

// No bounds check here or in the helpers below: the caller must have made sure that the bytes from
// `at` on exist.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void write16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void write32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

IPv6Bytes addressAt(std::span<const std::uint8_t> packet, std::size_t at) {
  IPv6Bytes a{};
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(at), 16, a.begin());
  return a;
}

// The upper-layer checksum over the pseudo-header of a reply from `source` to `destination`.
std::uint16_t upperChecksum(const IPv6Bytes& source, const IPv6Bytes& destination,
                            std::uint8_t nextHeader, std::span<const std::uint8_t> body) {
  // The body is summed as it stands, so its checksum field must still be zero when this is called.
  // Order matters little to a one's-complement sum, but each piece before the body has even
  // length, which keeps the 16-bit words aligned; only the body may be odd.
  std::uint32_t sum = 0;
  IPv6Refusal::checksumAdd(source, sum);
  IPv6Refusal::checksumAdd(destination, sum);
  const auto length = static_cast<std::uint32_t>(body.size());
  // The rest of the pseudo-header: the body length as 32 bits, three zero bytes and the next
  // header value.
  const std::array<std::uint8_t, 8> tail{static_cast<std::uint8_t>(length >> 24),
                                         static_cast<std::uint8_t>(length >> 16),
                                         static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length),
                                         0,
                                         0,
                                         0,
                                         nextHeader};
  IPv6Refusal::checksumAdd(tail, sum);
  IPv6Refusal::checksumAdd(body, sum);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  // The carries are folded back in before the complement, so that the low 16 bits hold the
  // complete sum.
  return static_cast<std::uint16_t>(~sum);
}

// A reply packet: the fixed header from `source` to `destination`, then `body`.
Bytes withHeader(const IPv6Bytes& source, const IPv6Bytes& destination, std::uint8_t nextHeader,
                 const Bytes& body) {
  Bytes out(IPv6Refusal::headerLength + body.size(), 0);
  // Version 6 in the high four bits; traffic class and flow label stay zero.
  out[0] = 0x60;
  // The length field leaves out the 40-byte fixed header. The largest body built here is 8 + 1232
  // = 1240 bytes, well inside 16 bits.
  write16(out, 4, static_cast<std::uint16_t>(body.size()));
  out[6] = nextHeader;
  out[7] = 64;
  std::copy(source.begin(), source.end(), out.begin() + 8);
  std::copy(destination.begin(), destination.end(), out.begin() + 24);
  std::copy(body.begin(), body.end(), out.begin() + IPv6Refusal::headerLength);
  return out;
}

}  // namespace

std::string ipv6Text(std::span<const std::uint8_t, 16> address) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = read16(address, 2 * i);
  std::size_t bestStart = 0, bestLength = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the leftmost run on a tie. For 1:0:0:2:0:0:0:3 the run of two at
    // group 1 is replaced by the run of three at group 4, giving "1:0:0:2::3".
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%x", groups[i]);
      if (i > from) s += ':';
      s += buf;
    }
    return s;
  };
  // A lone zero group is written as "0", never shortened to "::".
  if (bestLength < 2) return join(0, 8);
  // Either side may be empty: for the all-zero address the run covers groups 0 to 7, both joins
  // return nothing and "::" remains.
  return join(0, bestStart) + "::" + join(bestStart + bestLength, 8);
}

namespace IPv6Refusal {

// The sum carries over between calls, so a message can be added in pieces. Only the last piece may
// have an odd length, because each call starts a new 16-bit word.
void checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t& sum) {
  std::size_t i = 0;
  // Written as i + 1 < size, not i < size - 1, which would wrap around for an empty span.
  for (; i + 1 < bytes.size(); i += 2) {
    sum += read16(bytes, i);
    // Folding early keeps a long message from overflowing the 32-bit sum.
    if (sum > 0xFFFF0000u) sum = (sum >> 16) + (sum & 0xFFFF);
  }
  if (i < bytes.size()) sum += std::uint32_t(bytes[i]) << 8;
}

std::optional<Bytes> reply(std::span<const std::uint8_t> packet,
                           const std::set<std::string>& exempt) {
  // The size is tested first, as the version and all later header reads need the 40 bytes to be
  // there.
  if (packet.size() < headerLength || packet[0] >> 4 != 6) return std::nullopt;
  // The declared length decides what belongs to the packet: fewer bytes mean it is truncated, and
  // extra bytes are neither counted as TCP data nor quoted.
  const std::size_t declared = headerLength + read16(packet, 4);
  if (packet.size() < declared) return std::nullopt;
  if (packet[24] == 0xFF) return std::nullopt;
  const IPv6Bytes source = addressAt(packet, 8);
  const IPv6Bytes destination = addressAt(packet, 24);
  if (std::all_of(source.begin(), source.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  const std::uint8_t nextHeader = packet[6];
  if (nextHeader == nextHeaderICMPv6) return std::nullopt;
  // The match is on text, so entries must be spelled exactly as ipv6Text writes them: "fd00::53"
  // matches, while "FD00:0::53" never would.
  if (!exempt.empty() &&
      exempt.contains(ipv6Text(std::span<const std::uint8_t, 16>(destination)))) {
    return std::nullopt;
  }
  if (nextHeader == nextHeaderTCP) {
    return tcpReset(source, destination, packet.subspan(headerLength, declared - headerLength));
  }
  // Code 4 is port unreachable, which a UDP sender sees as a refused connection; code 1 says that
  // communication is administratively prohibited.
  return unreachable(packet.first(declared), source, destination,
                     nextHeader == nextHeaderUDP ? 4 : 1);
}

std::optional<Bytes> tcpReset(const IPv6Bytes& source, const IPv6Bytes& destination,
                              std::span<const std::uint8_t> segment) {
  if (segment.size() < 20) return std::nullopt;
  const std::uint8_t flags = segment[13];
  const std::size_t dataOffset = segment[12] >> 4;
  // A reset is never answered with a reset, or two ends could go on answering each other. The data
  // offset must cover the 20-byte minimum header and fit in the segment, or the data length
  // computed below would wrap around.
  if ((flags & 0x04) != 0 || dataOffset < 5 || dataOffset * 4 > segment.size()) {
    return std::nullopt;
  }
  Bytes rst(20, 0);
  rst[0] = segment[2];
  rst[1] = segment[3];
  rst[2] = segment[0];
  rst[3] = segment[1];
  // A segment with ACK names the sequence number its sender expects next, so the reset takes that
  // number and needs no ACK of its own. Without ACK the reset has sequence 0 and must acknowledge
  // all that the segment occupied: its data plus one each for SYN and FIN. A SYN at 1000 gives
  // 1001; a FIN at 10 with 3 data bytes gives 14. The addition wraps modulo 2^32, as sequence
  // numbers do.
  if ((flags & 0x10) != 0) {
    write32(rst, 4, read32(segment, 8));
    rst[13] = 0x04;
  } else {
    std::uint32_t ack = read32(segment, 4);
    ack += static_cast<std::uint32_t>(segment.size() - dataOffset * 4);
    if ((flags & 0x02) != 0) ++ack;
    if ((flags & 0x01) != 0) ++ack;
    write32(rst, 8, ack);
    rst[13] = 0x14;
  }
  // A header of five 32-bit words without options. It has to be set before the checksum is taken
  // over the segment.
  rst[12] = 0x50;
  // The reply travels from the refused packet's destination back to its source.
  write16(rst, 16, upperChecksum(destination, source, nextHeaderTCP, rst));
  return withHeader(destination, source, nextHeaderTCP, rst);
}

Bytes unreachable(std::span<const std::uint8_t> packet, const IPv6Bytes& source,
                  const IPv6Bytes& destination, std::uint8_t code) {
  // A full quote makes a reply of 40 + 8 + 1232 = 1280 bytes, the IPv6 minimum MTU.
  const auto quoted = packet.first(std::min(packet.size(), maxQuote));
  Bytes message(8, 0);
  message[0] = 1;
  message[1] = code;
  message.insert(message.end(), quoted.begin(), quoted.end());
  // Computed last, once the quote is in place and while the checksum bytes are still zero, because
  // the ICMPv6 checksum covers the whole message.
  write16(message, 2, upperChecksum(destination, source, nextHeaderICMPv6, message));
  return withHeader(destination, source, nextHeaderICMPv6, message);
}

}  // namespace IPv6Refusal
}  // namespace veskar
