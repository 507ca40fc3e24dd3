// Hostile relay traffic for fault drills: capsules and HTTP/3 datagrams that a well-behaved
// relay never sends, to show that a client survives them or fails cleanly.
#pragma once

#include <cstdint>
#include <vector>

namespace veskar::lab {

// Capsules sent in one burst by a relay with the flood fault.
inline constexpr std::size_t kFloodCapsules = 2000;

// Appends the flood to a stream's outgoing bytes: unknown capsule types, datagrams under unknown
// context ids, empty and truncated payloads, junk where an IP packet belongs, and, last, address
// and route capsules that break their own rules.
void append_malformed_capsules(std::vector<std::uint8_t>& out);

// HTTP/3 datagrams of the flood for a tunnel on `quarter_stream_id`: unknown stream ids, unknown
// contexts, truncated varints and junk packets.
std::vector<std::vector<std::uint8_t>> malformed_datagrams(std::uint64_t quarter_stream_id);

}  // namespace veskar::lab
