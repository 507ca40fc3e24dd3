// What a CONNECT-IP client tunnel does with one capsule from its relay, the same over HTTP/2 and
// HTTP/3: an address assignment replaces the tunnel's addresses, an IP packet is delivered, and
// everything else is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/transport.h"
#include "transport/capsule/capsule.h"

namespace veskar::masque {

// Returns the delivered packet's length (cut to the buffer) when the capsule carried one.
std::optional<std::size_t> on_capsule(const Capsule& capsule,
                                      std::vector<AssignedAddress>& assigned,
                                      std::span<std::uint8_t> buffer);

}  // namespace veskar::masque
