// The providers built into the tunnel service: main registers them with the session manager's
// registry, one factory per profile kind.
#pragma once

#include <filesystem>
#include <memory>

#include "extension/split_tunnel_proxy_provider.h"
#include "platform/flow/code_signing.h"
#include "platform/ne/provider.h"

namespace veskar::extension {

// Adds every built-in provider; answers how many were registered. Providers keep their system
// keychain under `stateDirectory`; `resolverFile` is the one the service's settings replace (the
// token client looks names up with the machine's own servers behind it).
int register_providers(ne::ProviderRegistry& registry, const std::filesystem::path& stateDirectory,
                       const std::filesystem::path& resolverFile);

// The proxy's identification of flows on this machine over `signing`, which keeps the package
// index and the executables' checksums across connects; each proxy gets an identity cache of its
// own. `lookup` must outlive the proxy.
SplitTunnelProxyOptions machine_split_tunnel_options(
    flow::FlowOwnerLookup& lookup, std::shared_ptr<flow::MachineCodeSigning> signing);

}  // namespace veskar::extension
