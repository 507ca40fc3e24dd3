// HTTP/3 datagrams (RFC 9297 section 2.1): Quarter Stream ID, context id, then the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veskar::h3dgram {

// Exactly sized: quarter stream id varint, context id 0, packet.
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
