// Small pieces of the core interface: enum names and conversions, the edge DNS servers.
#include "core/core_interface.h"

#include <array>

#include "platform/text.h"

namespace veskar {

std::string_view to_string(CoreTransport transport) {
  // Indexed by enumerator value, so the order must match CoreTransport: masqueH3 is 2 and picks
  // the third name.
  static constexpr std::array<std::string_view, 4> kNames = {"wg", "wgObfs", "masqueH3",
                                                             "masqueH2"};
  // at() throws std::out_of_range for a value past the last name instead of reading beyond the
  // array.
  return kNames.at(static_cast<std::size_t>(transport));
}

CoreTransport to_core_transport(TransportKind kind) {
  // Converts by number, not by name, so a case added or moved in only one enumeration would
  // silently select another transport.
  return static_cast<CoreTransport>(static_cast<std::uint8_t>(kind));
}

TransportKind to_transport_kind(CoreTransport transport) {
  return static_cast<TransportKind>(static_cast<std::uint8_t>(transport));
}

std::string_view to_string(CoreState::Case state) {
  static constexpr std::array<std::string_view, 6> kNames = {"idle",        "racing",   "connected",
                                                             "reasserting", "blocking", "failed"};
  return kNames.at(static_cast<std::size_t>(state));
}

// Trimmed before it is stored, so keys that differ only in surrounding white space compare equal.
WgPrivateKey::WgPrivateKey(std::string_view text) : key_(trim_whitespace(text)) {}

std::vector<std::string> edge_dns_servers() {
  return {"100.64.0.1", "fd00:a17::1"};
}

}  // namespace veskar
