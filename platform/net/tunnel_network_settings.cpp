// Prefix parsing and printing for the tunnel settings record.
#include "platform/net/tunnel_network_settings.h"

#include <charconv>

namespace veskar::net {

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto digits = text.substr(slash + 1);
  unsigned length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars stops at the first non-digit without an error, so "3x" is refused only by the end
  // check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (length > (address->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*address, static_cast<std::uint8_t>(length)};
}

IpPrefix IpPrefix::default_route(IpAddress::Family family) {
  return IpPrefix{family == IpAddress::Family::V4 ? IpAddress::v4({}) : IpAddress::v6({}), 0};
}

std::string IpPrefix::to_string() const {
  return address.to_string() + "/" + std::to_string(length);
}

}  // namespace veskar::net
