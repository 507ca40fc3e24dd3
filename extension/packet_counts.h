// Packet counters of a session by direction and address family, cheap enough for every batch.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/packet_burst.h"
#include "platform/value.h"

namespace veskar {

class PacketCounts {
 public:
  struct Totals {
    std::uint64_t outV4 = 0;
    std::uint64_t outV6 = 0;
    std::uint64_t inV4 = 0;
    std::uint64_t inV6 = 0;
    bool operator==(const Totals&) const = default;
  };

  // A packet is IPv6 when the high nibble of its first byte is 6; anything else, an empty
  // packet included, counts as IPv4.
  static bool isIPv6(std::span<const std::uint8_t> packet) {
    return !packet.empty() && packet[0] >> 4 == 6;
  }

  // Packets read from the virtual interface, towards the tunnel.
  void countOutgoing(const PacketBurst& batch);
  // Packets about to be written to the virtual interface.
  void countIncoming(std::span<const std::span<const std::uint8_t>> batch);
  Totals totals() const;

 private:
  mutable std::mutex lock_;
  Totals totals_;
};

}  // namespace veskar
