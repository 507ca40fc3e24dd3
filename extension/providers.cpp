// Built-in providers: the packet tunnel provider, each session with a fresh environment (its
// queue, core and the relays' TLS roots), over the daemon's keychain; the split-tunnelling proxy.
#include "extension/providers.h"

#include "extension/packet_tunnel_provider.h"
#include "extension/provider_environment.h"
#include "extension/split_tunnel_proxy_provider.h"
#include "platform/flow/socket_owner_lookup.h"

namespace veskar::extension {

int register_providers(ne::ProviderRegistry& registry,
                       const std::filesystem::path& stateDirectory) {
  registry.add(ne::ProfileKind::packetTunnel, [stateDirectory](ne::ProviderHost& host) {
    SystemEnvironmentOptions options;
    options.keychainDirectory = stateDirectory / "keychain";
    return make_packet_tunnel_provider(host, system_environment(options));
  });
  // One lookup for the daemon's life: it caches which process holds which socket.
  auto lookup = std::make_shared<flow::SocketOwnerLookup>();
  registry.add(ne::ProfileKind::transparentProxy, [lookup](ne::ProviderHost& host) {
    SplitTunnelProxyOptions options;
    options.lookup = lookup.get();
    return make_split_tunnel_proxy_provider(host, options);
  });
  return 2;
}

}  // namespace veskar::extension
