// The run of the lab's single-transport clients (veskar-lab-wgclient, veskar-lab-masqueclient):
// one tunnel between a TUN device and a relay, for the demo and benchmarks.
#pragma once

#include "core/transport.h"

namespace veskar::lab {

// Connects `transport` to `endpoint`, prints "connected" and the assigned addresses once the
// tunnel is up, then carries the TUN device's packets until the tunnel fails or SIGINT or SIGTERM
// arrives. Returns the program's exit status.
int run_tunnel_client(int tun_fd, Transport& transport, const Endpoint& endpoint,
                      const TransportCredential& credential);

}  // namespace veskar::lab
