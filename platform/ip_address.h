// IPv4 and IPv6 addresses: parsing and the RFC 5952 text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace veskar {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  // Dotted-quad IPv4 or any RFC 4291 IPv6 text form; no brackets, zone ids or prefixes.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const;

  // RFC 5952 form for IPv6 (dotted tail only for ::ffff:a.b.c.d); dotted quad for IPv4.
  std::string to_string() const;

  // Fills a sockaddr_in / sockaddr_in6; returns its length.
  unsigned to_sockaddr(std::uint16_t port, sockaddr_storage& out) const;
  static std::optional<IpAddress> from_sockaddr(const sockaddr_storage& in, std::uint16_t* port);

  auto operator<=>(const IpAddress&) const = default;
  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace veskar
