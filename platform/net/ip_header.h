// The fixed header at the start of an IPv4 or IPv6 packet, read in one place for every reader of
// packets (the offload splitting and merging of the tunnel's device, the interception's log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace veskar::net {

// IP protocol numbers (IANA), and where TCP and UDP keep their checksums.
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::size_t kTcpChecksumOffset = 16;
inline constexpr std::size_t kUdpChecksumOffset = 6;

// TCP flags the offload rules look at.
namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kCwr = 0x80;
}  // namespace tcp_flags

// A view into the packet it was read from.
struct IpHeader {
  bool v6 = false;
  std::size_t length = 0;        // IPv4's header with its options; IPv6's fixed 40 bytes
  std::size_t total_length = 0;  // the packet's length as the header gives it
  std::uint8_t protocol = 0;     // IPv4's protocol; IPv6's next header (maybe an extension header)
  std::size_t fragment_offset = 0;  // bytes; IPv6 keeps fragments in an extension header
  bool more_fragments = false;
  std::span<const std::uint8_t> source;  // 4 or 16 bytes
  std::span<const std::uint8_t> destination;

  bool fragment() const { return fragment_offset != 0 || more_fragments; }
};

// The header of `packet`; none for another version or a packet shorter than its header (an IPv4
// header length under 20 bytes included). The total length is the caller's to compare.
std::optional<IpHeader> read_ip_header(std::span<const std::uint8_t> packet);

}  // namespace veskar::net
