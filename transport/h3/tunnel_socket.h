// The UDP socket of an HTTP/3 tunnel: bound to the unspecified address of the relay's family,
// large buffers asked for, handed to the socket hook before QUIC uses it.
#pragma once

#include <asio/ip/udp.hpp>

#include "core/transport.h"
#include "platform/result.h"

namespace veskar {

// Buffers asked for each way; the kernel may grant less (net.core.[rw]mem_max).
inline constexpr int kTunnelSocketBuffer = 4 * 1024 * 1024;

Result<asio::ip::udp::socket, TransportError> new_tunnel_socket(asio::any_io_executor executor,
                                                                const asio::ip::address& family_of,
                                                                const SocketHook& hook);

}  // namespace veskar
