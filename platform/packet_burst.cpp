// Packet bursts and their pool.
#include "platform/packet_burst.h"

#include <cstring>

namespace veskar {

// The byte buffer gets its full size here and never grows, so spans into it stay valid while
// packets are added. The 256 is only a reservation for packet ends; more packets than that make
// the vector grow.
PacketBurst::PacketBurst(std::size_t capacity) : bytes_(capacity) {
  ends_.reserve(256);
}

std::span<std::uint8_t> PacketBurst::prepare(std::size_t max) {
  if (room() < max) return {};
  return {bytes_.data() + bytes(), max};
}

// Ends are cumulative offsets: after packets of 100 and 60 bytes they are 100 and 160, and
// committing 40 adds 200. `length` must stay within the span that prepare() returned.
void PacketBurst::commit(std::size_t length) {
  ends_.push_back(static_cast<std::uint32_t>(bytes() + length));
}

bool PacketBurst::append(std::span<const std::uint8_t> packet) {
  auto space = prepare(packet.size());
  if (space.size() != packet.size()) return false;
  if (!packet.empty()) std::memcpy(space.data(), packet.data(), packet.size());
  commit(packet.size());
  return true;
}

void PacketBurst::truncate(std::size_t count) {
  if (count < ends_.size()) ends_.resize(count);
}

// Compacts in place. With packets of 100, 60 and 40 bytes and the second rejected, the third moves
// from offset 160 to 100 and the ends become 100 and 140. Spans taken earlier may then show other
// bytes.
void PacketBurst::retain(const std::function<bool(std::span<const std::uint8_t>)>& keep) {
  std::size_t kept = 0, end = 0, begin = 0;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    const std::size_t length = ends_[i] - begin;
    const std::span<const std::uint8_t> packet(bytes_.data() + begin, length);
    begin = ends_[i];
    if (!keep(packet)) continue;
    // Nothing moves until a packet has been dropped. After that source and destination can
    // overlap, hence memmove.
    if (packet.data() != bytes_.data() + end)
      std::memmove(bytes_.data() + end, packet.data(), length);
    end += length;
    ends_[kept++] = static_cast<std::uint32_t>(end);
  }
  ends_.resize(kept);
}

void BurstReturn::operator()(PacketBurst* burst) const {
  // Locking the weak pointer keeps the pool alive until give_back() returns.
  if (auto p = pool.lock()) {
    p->give_back(burst);
  } else {
    delete burst;
  }
}

std::shared_ptr<PacketPool> PacketPool::make(std::size_t capacity, std::size_t keep) {
  // The constructor is private, out of reach of make_shared. Shared ownership is required, since
  // take() hands out weak_from_this().
  return std::shared_ptr<PacketPool>(new PacketPool(capacity, keep));
}

PooledBurst PacketPool::take() {
  std::unique_ptr<PacketBurst> burst;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      burst = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!burst) burst = std::make_unique<PacketBurst>(capacity_);
  return PooledBurst(burst.release(), BurstReturn{weak_from_this()});
}

void PacketPool::give_back(PacketBurst* burst) {
  std::unique_ptr<PacketBurst> owned(burst);
  owned->clear();
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back(std::move(owned));
      return;
    }
  }
  // Beyond what the pool keeps: freed outside the lock.
}

}  // namespace veskar
