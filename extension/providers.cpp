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
  // One lookup for the daemon's life: it caches which process holds which socket. The package
  // index and the executables' checksums also live as long as the daemon, across connects.
  auto lookup = std::make_shared<flow::SocketOwnerLookup>();
  auto signing = std::make_shared<flow::MachineCodeSigning>();
  registry.add(ne::ProfileKind::transparentProxy, [lookup, signing](ne::ProviderHost& host) {
    return make_split_tunnel_proxy_provider(host, machine_split_tunnel_options(*lookup, signing));
  });
  return 2;
}

SplitTunnelProxyOptions machine_split_tunnel_options(
    flow::FlowOwnerLookup& lookup, std::shared_ptr<flow::MachineCodeSigning> signing) {
  SplitTunnelProxyOptions options;
  options.lookup = &lookup;
  auto identities = std::make_shared<FlowIdentities>(signing->signing);
  options.identify = [signing, identities](const flow::FlowMetadata& metadata) {
    return identities->identity(metadata);
  };
  options.known = [identities](const flow::FlowMetadata& metadata) {
    return identities->known(metadata);
  };
  // The package index is read once per change of dpkg's database; the first proxy pays for it
  // before its first flow does.
  options.prepare = [signing] { signing->packages.load(); };
  return options;
}

}  // namespace veskar::extension
