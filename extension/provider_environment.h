// What a packet tunnel provider is given on a real system: its serial queue, the daemon's file
// keychain with the spare-token store and the token client, the real core with the real
// transports (TLS trust roots loaded once here, not for every race), the rtnetlink path monitor,
// PSI memory pressure, the process footprint and the socket mark that keeps relay traffic out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/transport.h"
#include "extension/packet_tunnel_provider.h"

namespace veskar {

struct SystemEnvironmentOptions {
  // The daemon's system keychain.
  std::filesystem::path keychainDirectory = "/var/lib/veskar/keychain";
  // A PEM file of a CA trusted besides the system's roots, for relays and the account service
  // (the lab); from the information value "VESKARExtraTrustedCA" when not given.
  std::optional<std::filesystem::path> extraTrustedCa;
  // The resolver file the service's settings replace; the token client looks names up with the
  // machine's own servers behind it.
  std::filesystem::path resolverFile = "/etc/resolv.conf";
};

// Information key naming the extra trusted CA file.
inline constexpr const char* kExtraTrustedCaInfoKey = "VESKARExtraTrustedCA";

// Makes the relays' TLS configurations ahead of the first start (they are shared afterwards).
void prepare_system_transports(const SystemEnvironmentOptions& options);

// The relays' transports over TLS configurations made once from these roots.
TransportFactory system_transports(const std::vector<std::string>& extraRootsPem);

PacketTunnelProvider::Environment system_environment(const SystemEnvironmentOptions& options);

}  // namespace veskar
