// Capsule handling shared by the MASQUE client tunnels.
#include "transport/masque/tunnel_capsule.h"

#include <algorithm>
#include <cstring>

namespace veskar::masque {

std::optional<std::size_t> on_capsule(const Capsule& capsule,
                                      std::vector<AssignedAddress>& assigned,
                                      std::span<std::uint8_t> buffer) {
  if (const auto* assign = std::get_if<Capsule::AddressAssign>(&capsule.value)) {
    // Replaces the earlier list even when nothing in it is usable.
    assigned.clear();
    for (const auto& [address, prefix] : capsule::client_addresses(assign->entries)) {
      assigned.push_back({address, prefix});
    }
    return std::nullopt;
  }
  if (const auto* datagram = std::get_if<Capsule::Datagram>(&capsule.value)) {
    // A payload that does not split, or another context, is dropped without a word.
    auto split = capsule::split_context(datagram->payload);
    if (!split.ok() || split->context_id != kIpPacketContext) return std::nullopt;
    const std::size_t n = std::min(split->rest.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), split->rest.data(), n);
    return n;
  }
  return std::nullopt;  // requests, routes and unknown capsules are not the client's to act on
}

}  // namespace veskar::masque
