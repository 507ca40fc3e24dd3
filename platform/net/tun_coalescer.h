// Writes batches of IP packets to a TUN device opened with a virtio-net header, merging each run of
// consecutive segments of one TCP flow, or of equal-sized datagrams of one UDP flow, into a single
// segmentation-offload packet. The kernel then takes a run through forwarding once (and a TCP run
// through the receiver's stack once, as a NIC's receive offload would) instead of once per packet.
// The receiving application gets the same bytes and the same datagrams. Used by the tunnel
// service's device and by the lab relays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/vnet_header.h"

namespace veskar::net::tun_coalescer {

// Largest packet a run may grow to (the IPv4 total length and IPv6 payload length fields).
inline constexpr std::size_t kMaxMerged = 65535;

// What a packet that may join a run carries (see plan).
struct Segment {
  bool v6 = false;
  std::uint8_t protocol = 0;
  std::size_t ip_header = 0;
  std::size_t l4_header = 0;  // TCP or UDP header
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// Version, addresses, protocol and ports: the packets whose order must be kept.
struct FlowKey {
  bool v6 = false;
  std::uint8_t protocol = 0;
  std::array<std::uint8_t, 32> addresses{};
  std::array<std::uint8_t, 4> ports{};
  bool operator==(const FlowKey&) const = default;
};

// A batch cut into runs: `order` lists every packet once, run after run; `runs` holds each run's
// length. The rest is working space kept between batches.
struct Plan {
  std::vector<std::size_t> order;
  std::vector<std::size_t> runs;
  std::vector<std::optional<Segment>> segments;
  std::vector<std::optional<FlowKey>> flows;
  std::vector<bool> taken;
};

// Cuts `packets` into runs that each merge into one write (a run of one when a packet merges with
// nothing). A run: IPv4 without options or fragments, or IPv6 without extension headers; each
// packet's checksum valid; the same addresses, ports and IP header fields; every packet's payload
// but the last as long as the first's, and the last no longer. For TCP also: data with only ACK
// (and PSH on its last segment) set, the same acknowledgement, window and options, each segment
// starting where the last one ended. For UDP: a checksum present. Packets of one flow keep their
// order; another flow's packets may move past them, as they may on any network.
void plan(std::span<const std::span<const std::uint8_t>> packets, Plan& out);

// The virtio-net header and merged packet of `run` (in order, as plan found it) into `out`
// (resized). A single packet is copied after a header that asks nothing of the kernel.
void build(std::span<const std::span<const std::uint8_t>> run, std::vector<std::uint8_t>& out);

// Working space of write_batch, kept between batches.
struct Scratch {
  Plan plan;
  std::vector<std::span<const std::uint8_t>> run;
  std::vector<std::uint8_t> bytes;
};

// Writes `packets` to `fd` (a TUN device with a virtio-net header), merged where they can be; a
// run the device refuses (an older kernel that cannot take merged UDP) goes packet by packet.
// Returns how many packets the device took; one it refused is lost, as on a full queue.
std::size_t write_batch(int fd, std::span<const std::span<const std::uint8_t>> packets,
                        Scratch& scratch);

}  // namespace veskar::net::tun_coalescer
