// Replay window over a ring of 64-bit words.
#include "transport/wg/replay_window.h"

#include "transport/wg/timers.h"

namespace veskar::wg {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= next_) return true;
  if (next_ - counter > kSize) return false;
  const std::size_t word = (counter / 64) % kWords;
  return (bits_[word] >> (counter % 64) & 1) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (counter >= next_) {
    // Clear the words between the old newest and the new one; they hold stale bits.
    const std::uint64_t old_word = next_ == 0 ? 0 : (next_ - 1) / 64;
    const std::uint64_t new_word = counter / 64;
    if (next_ == 0) {
      // nothing recorded yet
    } else if (new_word - old_word >= kWords) {
      bits_.fill(0);
    } else {
      for (std::uint64_t w = old_word + 1; w <= new_word; ++w) bits_[w % kWords] = 0;
    }
    next_ = counter + 1;
  }
  bits_[(counter / 64) % kWords] |= std::uint64_t{1} << (counter % 64);
  return true;
}

}  // namespace veskar::wg
