// TAI64N encoding.
#include "transport/wg/tai64n.h"

#include <algorithm>

namespace veskar::wg {
namespace {
constexpr std::uint64_t kTai64Base = 0x400000000000000aULL;  // 2^62 + the 10 s TAI-UTC offset
constexpr std::uint32_t kWhitenMask = (1u << 24) - 1;        // drops the low 24 bits of ns
}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Floor, not truncation, keeps the remainder non-negative before 1970: half a second before the
  // epoch gives -1 s and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::uint64_t s = kTai64Base + static_cast<std::uint64_t>(secs.count());
  // 123456789 ns is 0x075bcd15 and becomes 0x07000000.
  const std::uint32_t n = static_cast<std::uint32_t>(nanos) & ~kWhitenMask;
  Tai64n out{};
  // Most significant byte first, which lets tai64n_after() compare plain bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

bool tai64n_after(const Tai64n& a, const Tai64n& b) {
  // The arguments are swapped: `a` is later when `b` sorts before it, and equal stamps give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace veskar::wg
