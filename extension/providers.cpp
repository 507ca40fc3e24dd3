// Built-in providers: the packet tunnel provider, each session with a fresh environment (its
// queue, core and the relays' TLS roots), over the daemon's keychain.
#include "extension/providers.h"

#include "extension/packet_tunnel_provider.h"
#include "extension/provider_environment.h"

namespace veskar::extension {

int register_providers(ne::ProviderRegistry& registry,
                       const std::filesystem::path& stateDirectory) {
  registry.add(ne::ProfileKind::packetTunnel, [stateDirectory](ne::ProviderHost& host) {
    SystemEnvironmentOptions options;
    options.keychainDirectory = stateDirectory / "keychain";
    return make_packet_tunnel_provider(host, system_environment(options));
  });
  return 1;
}

}  // namespace veskar::extension
