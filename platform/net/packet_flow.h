// The packet flow of the tunnel device: batches of IP packets read from it, packets written to it,
// each tagged with the packet-flow family number.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace veskar::net {

// Family numbers of the packet-flow interface: 2 for IPv4 (AF_INET) and 30 for IPv6, a value of
// the interface itself rather than Linux's AF_INET6 (10).
inline constexpr std::uint32_t kProtocolInet = 2;
inline constexpr std::uint32_t kProtocolInet6 = 30;
// Most packets handed over in one read.
inline constexpr std::size_t kMaxReadBatch = 64;

// 30 when the packet's first nibble is 6, else 2 (an empty packet included).
std::uint32_t protocol_of(std::span<const std::uint8_t> packet);

struct PacketBatch {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint32_t> protocols;  // one per packet
  bool operator==(const PacketBatch&) const = default;
};

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Asks for the next batch (1 to kMaxReadBatch packets). One read is outstanding at a time: a
  // second call while one waits replaces its handler. The handler runs once, on a thread of the
  // flow's choosing; after the flow is closed it never runs.
  virtual void read_packets(std::function<void(PacketBatch)> handler) = 0;
  // Writes each packet on its own; `protocols` has one family number per packet. False when the
  // lists differ in length or a packet could not be written (it is dropped, the rest still go).
  virtual bool write_packets(std::span<const std::span<const std::uint8_t>> packets,
                             std::span<const std::uint32_t> protocols) = 0;
};

}  // namespace veskar::net
