// Carries IP packets between a TUN device and an open tunnel: the lab's stand-in for the core's
// datapath in interoperability tests, the demo and benchmarks.
#pragma once

#include <asio.hpp>
#include <string>

#include "core/transport.h"
#include "lab/tun.h"

namespace veskar::lab {

// Pumps until the tunnel fails; returns that failure. Uses the tunnel the way the core does:
// send and recv never in progress together, a pending recv abandoned when the TUN has packets.
asio::awaitable<TransportError> pump(int tun_fd, Tunnel& tunnel);

}  // namespace veskar::lab
