// HTTP/3 datagrams (RFC 9297 section 2.1): Quarter Stream ID, context id, then the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veskar::h3dgram {

// What goes before an IP packet in its datagram: the quarter stream id varint and context id 0.
struct IpPacketPrefix {
  std::array<std::uint8_t, 9> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};
IpPacketPrefix ip_packet_prefix(std::uint64_t quarter_stream_id);

// Exactly sized: the prefix, then the packet.
std::vector<std::uint8_t> encode_ip_packet(std::uint64_t quarter_stream_id,
                                           std::span<const std::uint8_t> packet);

struct Datagram {
  std::uint64_t quarter_stream_id = 0;
  std::uint64_t context_id = 0;
  std::span<const std::uint8_t> payload;  // view into the decoded bytes
};

// nullopt when either id is cut short; the ids are not judged here.
std::optional<Datagram> decode(std::span<const std::uint8_t> datagram);

}  // namespace veskar::h3dgram
