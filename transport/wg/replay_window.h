// Sliding window of received transport-data counters (RFC 6479 bitmap): refuses counters seen
// before, counters too far behind the newest, and counters past the message limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veskar::wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 128;  // 8192-bit ring
  // Counters this far behind the newest are still judged; one word of the ring is the slack
  // that advancing clears.
  static constexpr std::uint64_t kSize = (kWords - 1) * 64;

  // Whether `counter` would be accepted now; no state changes. Cheap, so it runs before the
  // expensive authentication.
  bool check(std::uint64_t counter) const;
  // Accepts `counter` if it is fresh and records it; call only for authenticated messages.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t next_ = 0;  // one past the newest accepted counter; 0: none yet
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace veskar::wg
