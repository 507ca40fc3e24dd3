// Transport factory of the lab client.
#include "lab/client/transports.h"

#include "transport/h2/masque_h2_transport.h"
#include "transport/h3/masque_h3_transport.h"
#include "transport/wg/wg_transport.h"

namespace veskar::lab {
namespace {

// Each call of the factory's lambda runs build once per kind and so returns new transport objects
// carrying the hooks it was given. T must be default constructible.
template <class T>
std::shared_ptr<Transport> build(const SocketHook& socket_hook, const ResolverHook& resolver) {
  T transport = T().with_socket_hook(socket_hook);
  // An empty resolver hook is not passed on, which leaves the transport with the resolver it was
  // constructed with.
  if (resolver) transport = std::move(transport).with_resolver(resolver);
  return std::make_shared<T>(std::move(transport));
}

}  // namespace

TransportFactory lab_transport_factory() {
  return [](const SocketHook& socket_hook, const ResolverHook& resolver) {
    return std::vector<std::shared_ptr<Transport>>{
        build<WgTransport>(socket_hook, resolver),
        build<MasqueH3Transport>(socket_hook, resolver),
        build<MasqueH2Transport>(socket_hook, resolver),
    };
  };
}

}  // namespace veskar::lab
