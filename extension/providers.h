// The providers built into the tunnel service: main registers them with the session manager's
// registry, one factory per profile kind.
#pragma once

#include <filesystem>

#include "platform/ne/provider.h"

namespace veskar::extension {

// Adds every built-in provider; answers how many were registered. Providers keep their system
// keychain under `stateDirectory`; `resolverFile` is the one the service's settings replace (the
// token client looks names up with the machine's own servers behind it).
int register_providers(ne::ProviderRegistry& registry, const std::filesystem::path& stateDirectory,
                       const std::filesystem::path& resolverFile);

}  // namespace veskar::extension
