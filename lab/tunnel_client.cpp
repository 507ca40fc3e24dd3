// The lab clients' connect-and-pump loop.
#include "lab/tunnel_client.h"

#include <asio.hpp>
#include <cstdio>

#include "lab/tun_pump.h"

namespace veskar::lab {

// Blocks in `io.run` until a signal arrives or the tunnel ends. A signal leaves the status at 0; a
// failed connect or a tunnel failure makes it 1.
int run_tunnel_client(int tun_fd, Transport& transport, const Endpoint& endpoint,
                      const TransportCredential& credential) {
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tunnel = co_await transport.connect(endpoint, credential);
        if (!tunnel) {
          std::fprintf(stderr, "connect: %s\n", tunnel.error().text().c_str());
          status = 1;
          // The signal wait is still pending, so without an explicit stop `io.run` would not
          // return.
          io.stop();
          co_return;
        }
        std::printf("connected");
        for (const auto& a : (*tunnel)->assigned_addresses()) {
          std::printf(" %s/%u", a.address.to_string().c_str(), a.prefix_length);
        }
        std::printf("\n");
        // Output to a pipe or file is buffered, so without the flush a waiting script would not
        // see this line while the pump runs.
        std::fflush(stdout);
        auto failure = co_await pump(tun_fd, **tunnel);
        std::fprintf(stderr, "tunnel: %s\n", failure.text().c_str());
        status = 1;
        io.stop();
      },
      asio::detached);
  io.run();
  return status;
}

}  // namespace veskar::lab
