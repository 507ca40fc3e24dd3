// Packet counters: the family split happens before the lock, which guards only the additions.
#include "extension/packet_counts.h"

namespace veskar {

void PacketCounts::countOutgoing(const PacketBurst& batch) {
  std::uint64_t v6 = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) v6 += isIPv6(batch[i]) ? 1 : 0;
  std::lock_guard guard(lock_);
  totals_.outV4 += batch.size() - v6;
  totals_.outV6 += v6;
}

void PacketCounts::countIncoming(std::span<const std::span<const std::uint8_t>> batch) {
  std::uint64_t v6 = 0;
  for (const auto& p : batch) v6 += isIPv6(p) ? 1 : 0;
  std::lock_guard guard(lock_);
  totals_.inV4 += batch.size() - v6;
  totals_.inV6 += v6;
}

PacketCounts::Totals PacketCounts::totals() const {
  std::lock_guard guard(lock_);
  return totals_;
}

}  // namespace veskar
