// IP packets back to back in one buffer, handed whole between the threads of a datapath, and the
// pool that keeps such buffers: steady traffic allocates nothing per packet, and a buffer is
// given back to the pool (not freed) by whichever thread is done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace veskar {

// Bytes of one pooled burst: a few segmentation-offload reads' worth of packets.
inline constexpr std::size_t kBurstBytes = 256 * 1024;

class PacketBurst {
 public:
  explicit PacketBurst(std::size_t capacity = kBurstBytes);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  std::span<std::uint8_t> packet(std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  // Bytes held, and free.
  std::size_t bytes() const { return ends_.empty() ? 0 : ends_.back(); }
  std::size_t room() const { return bytes_.size() - bytes(); }

  // Space for the next packet, of up to `max` bytes (empty when less is free); commit() makes the
  // first `length` of them a packet.
  std::span<std::uint8_t> prepare(std::size_t max);
  void commit(std::size_t length);
  // A copy of `packet` as the next packet; false when it does not fit.
  bool append(std::span<const std::uint8_t> packet);
  // Keeps the first `count` packets.
  void truncate(std::size_t count);
  // Keeps the packets for which `keep` is true, in order.
  void retain(const std::function<bool(std::span<const std::uint8_t>)>& keep);
  void clear() { ends_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> ends_;  // where each packet ends
};

class PacketPool;

// Gives a burst back to its pool, or frees it when the pool is gone.
struct BurstReturn {
  std::weak_ptr<PacketPool> pool;
  void operator()(PacketBurst* burst) const;
};
using PooledBurst = std::unique_ptr<PacketBurst, BurstReturn>;

class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  // Keeps up to `keep` idle bursts of `capacity` bytes; more are freed when given back.
  static std::shared_ptr<PacketPool> make(std::size_t capacity = kBurstBytes,
                                          std::size_t keep = 16);
  // An empty burst, from the idle ones when there is one. Any thread.
  PooledBurst take();

 private:
  friend struct BurstReturn;
  PacketPool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}
  void give_back(PacketBurst* burst);

  const std::size_t capacity_;
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PacketBurst>> idle_;
};

}  // namespace veskar
