// A packet flow for tests without a TUN device: the test feeds batches to the outstanding read
// and inspects what was written.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/net/packet_flow.h"

namespace veskar::net::testing {

class FakePacketFlow : public PacketFlow {
 public:
  void read_packets(std::function<void(PacketBatch)> handler) override;
  bool write_packets(std::span<const std::span<const std::uint8_t>> packets,
                     std::span<const std::uint32_t> protocols) override;

  // One write call: its packets and their family numbers.
  struct Written {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint32_t> protocols;
    bool operator==(const Written&) const = default;
  };

  // Hands the batch to the outstanding read on the calling thread, or keeps it for the next one.
  void deliver(PacketBatch batch);
  // A batch of copies of these packets.
  static PacketBatch batch_of(const std::vector<std::vector<std::uint8_t>>& packets);
  bool read_pending() const;
  std::size_t reads_requested() const;
  // Every write call, in order.
  std::vector<Written> writes() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(PacketBatch)> handler_;
  std::deque<PacketBatch> queued_;
  std::size_t reads_ = 0;
  std::vector<Written> writes_;
};

}  // namespace veskar::net::testing
