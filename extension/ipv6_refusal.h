// Local answers to outbound IPv6 packets that must not enter the tunnel: a TCP reset for TCP, an
// ICMPv6 destination-unreachable for everything else. Pure functions over byte strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "platform/value.h"

namespace veskar {

using IPv6Bytes = std::array<std::uint8_t, 16>;

// RFC 5952 text of an address: lower case, the longest run (two or more groups, leftmost on ties)
// of zero groups as "::", never a dotted tail or a zone.
std::string ipv6Text(std::span<const std::uint8_t, 16> address);

namespace IPv6Refusal {

inline constexpr std::size_t headerLength = 40;
// Most bytes of the refused packet quoted, so that a reply never exceeds the IPv6 minimum MTU.
inline constexpr std::size_t maxQuote = 1232;
inline constexpr std::uint8_t nextHeaderTCP = 6;
inline constexpr std::uint8_t nextHeaderUDP = 17;
inline constexpr std::uint8_t nextHeaderICMPv6 = 58;

// The reply for one outbound packet, or nothing when it is not to be answered (not IPv6,
// truncated, multicast, from ::, ICMPv6, an exempt destination, a reset).
std::optional<Bytes> reply(std::span<const std::uint8_t> packet,
                           const std::set<std::string>& exempt);

std::optional<Bytes> tcpReset(const IPv6Bytes& source, const IPv6Bytes& destination,
                              std::span<const std::uint8_t> segment);
Bytes unreachable(std::span<const std::uint8_t> packet, const IPv6Bytes& source,
                  const IPv6Bytes& destination, std::uint8_t code);

// Adds big-endian 16-bit words (an odd last byte is a high byte) to a one's-complement sum.
void checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t& sum);

}  // namespace IPv6Refusal
}  // namespace veskar
