// Address helpers of the lab relays.
#include "lab/relay/addresses.h"

#include <algorithm>
#include <array>

namespace veskar::lab {

IpAddress pool_address(IpAddress base, std::uint32_t n) {
  auto b = base.bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  const std::size_t size = b.size();
  std::uint64_t carry = n;
  for (std::size_t i = size; i-- > 0 && carry;) {
    carry += bytes[i];
    bytes[i] = static_cast<std::uint8_t>(carry & 0xff);
    carry >>= 8;
  }
  return base.is_v4() ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                      : IpAddress::v6(bytes);
}

// The top four bits give the version. Packets that are empty, shorter than the fixed header (20 or
// 40 bytes) or of another version give nullopt.
std::optional<IpAddress> packet_address(std::span<const std::uint8_t> p, bool source) {
  if (p.empty()) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const std::size_t at = source ? 12 : 16;
    return IpAddress::v4({p[at], p[at + 1], p[at + 2], p[at + 3]});
  }
  if (version == 6 && p.size() >= 40) {
    const std::size_t at = source ? 8 : 24;
    std::array<std::uint8_t, 16> a{};
    std::copy(p.begin() + at, p.begin() + at + 16, a.begin());
    return IpAddress::v6(a);
  }
  return std::nullopt;
}

}  // namespace veskar::lab
