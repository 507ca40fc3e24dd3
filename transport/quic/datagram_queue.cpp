// The datagram ring.
#include "transport/quic/datagram_queue.h"

#include <algorithm>
#include <cstring>

namespace veskar::quic {

// Writes each datagram into the slot just past the newest, first popping from the head until it
// fits the budget or the ring is empty.
void DatagramQueue::push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t size = head.size() + body.size();
  while (count_ > 0 && bytes_ + size > budget_) pop();
  if (count_ == slots_.size()) {
    // Full: the ring grows, oldest first again (slots keep their buffers).
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    // Without the rotation, new slots would land in the middle of a wrapped ring. The minimum of
    // 16 gives the first push a nonzero modulus.
    slots_.resize(std::max<std::size_t>(16, slots_.size() * 2));
  }
  auto& slot = slots_[(head_ + count_) % slots_.size()];
  slot.resize(size);
  if (!head.empty()) std::memcpy(slot.data(), head.data(), head.size());
  if (!body.empty()) std::memcpy(slot.data() + head.size(), body.data(), body.size());
  ++count_;
  bytes_ += size;
}

void DatagramQueue::pop() {
  if (count_ == 0) return;
  bytes_ -= slots_[head_].size();
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

}  // namespace veskar::quic
