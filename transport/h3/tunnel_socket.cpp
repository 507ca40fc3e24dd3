// New UDP sockets for HTTP/3 tunnels.
#include "transport/h3/tunnel_socket.h"

namespace veskar {

Result<asio::ip::udp::socket, TransportError> new_tunnel_socket(asio::any_io_executor executor,
                                                                const asio::ip::address& family_of,
                                                                const SocketHook& hook) {
  asio::ip::udp::socket socket(executor);
  auto protocol = family_of.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  asio::error_code ec;
  socket.open(protocol, ec);
  if (!ec) socket.bind({protocol, 0}, ec);
  if (ec) return err(TransportError::io(ec.message()));
  // The driver reads and writes without blocking; only then do the buffers matter. Refusals
  // leave the kernel's defaults.
  socket.non_blocking(true, ec);
  if (!ec) {
    socket.set_option(asio::socket_base::receive_buffer_size(kTunnelSocketBuffer), ec);
    socket.set_option(asio::socket_base::send_buffer_size(kTunnelSocketBuffer), ec);
  }
  if (hook && *hook) (*hook)(socket.native_handle());
  return socket;
}

}  // namespace veskar
