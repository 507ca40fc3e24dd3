// Address parsing through inet_pton; printing by hand because glibc's inet_ntop keeps the
// dotted tail of IPv4-compatible addresses, which RFC 5952 does not allow.
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace veskar {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  // A new address starts with 16 zero bytes, and IPv4 fills the first four. The other twelve must
  // stay zero, because the defaulted comparisons look at all 16.
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string; the longest valid form is 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // 45 characters and the terminator.
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET, buf, out.data()) == 1) {
    return v4({out[0], out[1], out[2], out[3]});
  }
  if (inet_pton(AF_INET6, buf, out.data()) == 1) return v6(out);
  return std::nullopt;
}

std::span<const std::uint8_t> IpAddress::bytes() const {
  return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
}

std::string IpAddress::to_string() const {
  char buf[64];
  if (is_v4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  std::uint16_t words[8];
  // Joins byte pairs in network order: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);

  // IPv4-mapped addresses keep their dotted tail (RFC 5952 section 5).
  bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 &&
                words[4] == 0 && words[5] == 0xffff;
  // The last two words of a mapped address are printed as the dotted tail, so they take no part in
  // the zero run.
  int fields = mapped ? 6 : 8;

  // Longest run of two or more zero fields, the first one on a tie (section 4.2).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < fields;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < fields && words[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie. In 1:0:0:2:0:0:0:3 the run at 1 has
    // length 2, then the one at 4 has length 3 and replaces it.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  for (int i = 0; i < fields; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step: with a run of 3 at field 4, i becomes 6 here
      // and 7 on the next round.
      i += best_len - 1;
      continue;
    }
    // "::" already ends in a colon, so the field after it gets none.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += buf;
  }
  if (mapped) {
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    out += buf;
  }
  return out;
}

unsigned IpAddress::to_sockaddr(std::uint16_t port, sockaddr_storage& out) const {
  // Also zeroes the IPv6 flow label and scope id, which an IpAddress does not hold.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, bytes_.data(), 16);
  return sizeof(sockaddr_in6);
}

// The port comes back in host order and may be null if not wanted. For another family the result
// is nullopt and the port is left unchanged.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr_storage& in, std::uint16_t* port) {
  if (in.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    if (port) *port = ntohs(sin->sin_port);
    return v4(b);
  }
  if (in.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    if (port) *port = ntohs(sin6->sin6_port);
    return v6(b);
  }
  return std::nullopt;
}

}  // namespace veskar
