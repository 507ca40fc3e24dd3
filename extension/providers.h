// The providers built into the tunnel service: main registers them with the session manager's
// registry, one factory per profile kind.
#pragma once

#include <filesystem>

#include "platform/ne/provider.h"

namespace veskar::extension {

// Adds every built-in provider; answers how many were registered. Providers keep their system
// keychain under `stateDirectory`.
int register_providers(ne::ProviderRegistry& registry, const std::filesystem::path& stateDirectory);

}  // namespace veskar::extension
