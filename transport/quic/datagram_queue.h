// A queue of datagrams in reused buffers: a ring of slots that keep their capacity, so a steady
// stream of datagrams allocates nothing. Holds at most `budget` bytes: the oldest give way, as they
// would arrive too late anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veskar::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t budget) : budget_(budget) {}

  // Queues `head` followed by `body` as one datagram (copied).
  void push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  // The oldest datagram; valid until it is popped or another is pushed.
  std::span<const std::uint8_t> front() const { return slots_[head_]; }
  void pop();

 private:
  std::size_t budget_;
  std::vector<std::vector<std::uint8_t>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace veskar::quic
