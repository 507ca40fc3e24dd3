// Reads from a TUN device that offers segmentation offload (a virtio-net header before every
// packet, TUNSETOFFLOAD with checksum and TSO/USO): the kernel hands over a whole run of one
// flow's segments, up to 64 KB, as one packet with its checksum left open. This cuts such a read
// into the packets it stands for, as the kernel would have sent them on a device without offloads
// (each within the device's MTU, since the kernel sized the segments for it), each with its own
// lengths, IPv4 id, TCP sequence number and flags, and complete checksums. Used by the tunnel
// service's device and by the lab relays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/packet_burst.h"

namespace veskar::net::tun_splitter {

// Most segments one read may stand for; a read that claims more is refused.
inline constexpr std::size_t kMaxSegments = 1024;

// Bytes `split` adds to a burst for `read` (the virtio-net header included), at most; 0 for a
// read it refuses.
std::size_t bytes_needed(std::span<const std::uint8_t> read);

// Appends the packets of `read` to `out` and returns how many. Nothing is added (0 returned) for a
// read that is not a well-formed packet of a kind the device may hand over, or when `out` has less
// room than bytes_needed().
std::size_t split(std::span<const std::uint8_t> read, PacketBurst& out);

}  // namespace veskar::net::tun_splitter
