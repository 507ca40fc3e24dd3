// Address helpers of the lab relays: client addresses from a pool, addresses inside IP packets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/ip_address.h"

namespace veskar::lab {

// `base` plus `n`, with carry across bytes.
IpAddress pool_address(IpAddress base, std::uint32_t n);
// The source or destination address of an IPv4 or IPv6 packet.
std::optional<IpAddress> packet_address(std::span<const std::uint8_t> packet, bool source);

}  // namespace veskar::lab
