// In-memory packet flow for tests.
#include "platform/net/testing/fake_packet_flow.h"

namespace veskar::net::testing {

// Joins reads and batches in whichever order they come: a batch waits in a queue until a read asks
// for it, or a read leaves its handler until deliver() brings a batch. Handlers run after the
// mutex is released, so they can request the next read from inside.
void FakePacketFlow::read_packets(std::function<void(PacketBatch)> handler) {
  PacketBatch batch;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (queued_.empty()) {
      handler_ = std::move(handler);
      return;
    }
    batch = std::move(queued_.front());
    queued_.pop_front();
  }
  handler(std::move(batch));
}

bool FakePacketFlow::write_packets(std::span<const std::span<const std::uint8_t>> packets,
                                   std::span<const std::uint32_t> protocols) {
  if (packets.size() != protocols.size()) return false;
  Written written;
  // The spans point into the caller's memory, so the bytes are copied to stay valid for later
  // inspection.
  for (auto p : packets) written.packets.emplace_back(p.begin(), p.end());
  written.protocols.assign(protocols.begin(), protocols.end());
  std::lock_guard lock(mutex_);
  writes_.push_back(std::move(written));
  return true;
}

void FakePacketFlow::deliver(PacketBatch batch) {
  std::function<void(PacketBatch)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      queued_.push_back(std::move(batch));
      return;
    }
    handler = std::move(handler_);
    // A moved-from std::function has an unspecified value; clearing it makes read_pending() false
    // and sends the next batch to the queue unless a new read arrives first.
    handler_ = nullptr;
  }
  handler(std::move(batch));
}

PacketBatch FakePacketFlow::batch_of(const std::vector<std::vector<std::uint8_t>>& packets) {
  // A burst of no pool: freed when let go.
  PacketBatch batch{PooledBurst(new PacketBurst(), BurstReturn{})};
  for (const auto& p : packets) batch.packets->append(p);
  return batch;
}

bool FakePacketFlow::read_pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

std::size_t FakePacketFlow::reads_requested() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<FakePacketFlow::Written> FakePacketFlow::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace veskar::net::testing
