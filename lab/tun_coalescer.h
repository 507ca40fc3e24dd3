// Writes batches of IP packets to a TUN device opened with a virtio-net header, merging each run of
// consecutive segments of one TCP flow into a single segmentation-offload packet. The kernel then
// takes a run through forwarding and the receiver's stack once, as a NIC's receive offload would,
// instead of once per segment: a lab relay's TUN writes stop being the slowest step of a
// measurement. On the wire (and to the receiving application) nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veskar::lab::tun_coalescer {

// struct virtio_net_hdr, in front of every packet read from or written to such a device.
inline constexpr std::size_t kVnetHeaderSize = 10;
// Largest packet a run may grow to (the IPv4 total length and IPv6 payload length fields).
inline constexpr std::size_t kMaxMerged = 65535;

// How many packets, from the first of `packets`, form one run that merges into one write (1 when
// the first merges with nothing). A run: IPv4 without options or fragments, or IPv6 without
// extension headers; TCP carrying data with only ACK (and PSH on its last segment) set; each
// segment's checksum valid; the same addresses, ports, acknowledgement, window, options and IP
// header fields; each segment starting where the last one ended; every segment but the last as
// long as the first, and the last no longer.
std::size_t run_length(std::span<const std::span<const std::uint8_t>> packets);

// The virtio-net header and merged packet of `run` (as run_length found it) into `out` (resized).
// A single packet is copied after a header that asks nothing of the kernel.
void build(std::span<const std::span<const std::uint8_t>> run, std::vector<std::uint8_t>& out);

// Writes `packets` to `fd` (a TUN device with a virtio-net header), merged where they can be;
// `scratch` keeps its capacity between calls. A write the device refuses loses its packets, as a
// full queue would.
void write_batch(int fd, std::span<const std::span<const std::uint8_t>> packets,
                 std::vector<std::uint8_t>& scratch);

}  // namespace veskar::lab::tun_coalescer
