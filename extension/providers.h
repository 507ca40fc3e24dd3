// The providers built into the tunnel service: main registers them with the session manager's
// registry, one factory per profile kind.
#pragma once

#include "platform/ne/provider.h"

namespace veskar::extension {

// Adds every built-in provider; answers how many were registered.
int register_providers(ne::ProviderRegistry& registry);

}  // namespace veskar::extension
