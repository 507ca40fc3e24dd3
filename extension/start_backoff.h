// How long a start made by the system waits after failed starts: doubling from 5 s to 900 s,
// 900 s after the account service refused tokens, measured from the last failure.
#pragma once

#include <algorithm>
#include <cstdint>

namespace veskar::StartBackoff {

inline constexpr double first = 5;
inline constexpr double cap = 900;
inline constexpr std::int64_t doublingsCap = 12;
// The longest a held start waits before it is refused; a later system start tries again.
inline constexpr double refuseAfterAtMost = 15;

// `failures` consecutive failed starts, the last `since` seconds ago.
constexpr double wait(std::int64_t failures, double since, bool refused) {
  if (failures <= 0 || since < 0) return 0;
  double full = cap;
  if (!refused) {
    const std::int64_t m = std::min(failures, doublingsCap);
    full = std::min(first * static_cast<double>(std::int64_t{1} << (m - 1)), cap);
  }
  return std::max(full - since, 0.0);
}

constexpr double refusalDelay(double wait) {
  return std::min(refuseAfterAtMost, wait);
}

}  // namespace veskar::StartBackoff
