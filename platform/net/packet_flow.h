// The packet flow of the tunnel device: bursts of IP packets read from it, packets written to it,
// each tagged with the packet-flow family number.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/packet_burst.h"

namespace veskar::net {

// Family numbers of the packet-flow interface: 2 for IPv4 (AF_INET) and 30 for IPv6, a value of
// the interface itself rather than Linux's AF_INET6 (10).
inline constexpr std::uint32_t kProtocolInet = 2;
inline constexpr std::uint32_t kProtocolInet6 = 30;

// 30 when the packet's first nibble is 6, else 2 (an empty packet included).
std::uint32_t protocol_of(std::span<const std::uint8_t> packet);

// What one read hands over: packets in a burst from the flow's pool, which gets the burst back
// when whoever holds it last lets it go (on any thread).
struct PacketBatch {
  PooledBurst packets;

  std::size_t size() const { return packets ? packets->size() : 0; }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return (*packets)[i]; }
  std::uint32_t protocol(std::size_t i) const { return protocol_of((*this)[i]); }
};

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Asks for the next batch (at least one packet). One read is outstanding at a time: a second
  // call while one waits replaces its handler. The handler runs once, on a thread of the flow's
  // choosing (the caller's own when a batch is already waiting); after the flow is closed it
  // never runs.
  virtual void read_packets(std::function<void(PacketBatch)> handler) = 0;
  // Writes the packets in order; `protocols` has one family number per packet. The flow may
  // merge runs of one flow into single writes, and may write after it returns (from copies).
  // False when the lists differ in length or a packet could not be taken (it is dropped, the
  // rest still go).
  virtual bool write_packets(std::span<const std::span<const std::uint8_t>> packets,
                             std::span<const std::uint32_t> protocols) = 0;
};

}  // namespace veskar::net
