// Built-in providers: the packet tunnel provider, each session with a fresh environment (its
// queue, core and the relays' TLS roots), over the daemon's keychain; the split-tunnelling proxy.
#include "extension/providers.h"

#include "extension/flow_identities.h"
#include "extension/packet_tunnel_provider.h"
#include "extension/provider_environment.h"
#include "extension/split_tunnel_proxy_provider.h"
#include "platform/flow/socket_owner_lookup.h"

namespace veskar::extension {

int register_providers(ne::ProviderRegistry& registry, const std::filesystem::path& stateDirectory,
                       const std::filesystem::path& resolverFile) {
  SystemEnvironmentOptions prepared;
  prepared.keychainDirectory = stateDirectory / "keychain";
  prepare_system_transports(prepared);
  registry.add(ne::ProfileKind::packetTunnel,
               [stateDirectory, resolverFile](ne::ProviderHost& host) {
                 SystemEnvironmentOptions options;
                 options.keychainDirectory = stateDirectory / "keychain";
                 options.resolverFile = resolverFile;
                 return make_packet_tunnel_provider(host, system_environment(options));
               });
  // One lookup for the daemon's life: it caches which process holds which socket.
  auto lookup = std::make_shared<flow::SocketOwnerLookup>();
  registry.add(ne::ProfileKind::transparentProxy, [lookup](ne::ProviderHost& host) {
    SplitTunnelProxyOptions options;
    options.lookup = lookup.get();
    // Each proxy starts with an empty identity cache of its own.
    auto signing = std::make_shared<flow::MachineCodeSigning>();
    auto identities = std::make_shared<FlowIdentities>(signing->signing);
    options.identify = [signing, identities](const flow::FlowMetadata& metadata) {
      return identities->identity(metadata);
    };
    return make_split_tunnel_proxy_provider(host, options);
  });
  return 2;
}

}  // namespace veskar::extension
