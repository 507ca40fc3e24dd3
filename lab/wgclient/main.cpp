// veskar-lab-wgclient: connects our WireGuard transport to a relay and carries a TUN device's
// packets through it, for the demo and benchmarks. Prints "connected" once the tunnel is up.
//
//   veskar-lab-wgclient --tun NAME --host HOST --port PORT --relay-key BASE64 --key-file PATH
#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "lab/tun_pump.h"
#include "platform/unique_fd.h"
#include "transport/wg/wg_transport.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--tun", "--host", "--port", "--relay-key", "--key-file"}) {
    if (!args.count(required)) {
      std::fprintf(stderr,
                   "usage: %s --tun NAME --host HOST --port PORT --relay-key BASE64 "
                   "--key-file PATH\n",
                   argv[0]);
      return 2;
    }
  }
  // The private key comes from a file so that it never shows in the process list.
  std::ifstream key_file(args["--key-file"]);
  std::string key_text;
  std::getline(key_file, key_text);
  veskar::SecretString private_key(key_text);
  veskar::secure_clear(key_text);

  auto opened = veskar::lab::open_tun(args["--tun"]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  veskar::UniqueFd tun(*opened);
  veskar::Endpoint endpoint;
  endpoint.transport = veskar::TransportKind::wg;
  endpoint.host = args["--host"];
  endpoint.port = static_cast<std::uint16_t>(std::stoul(args["--port"]));
  endpoint.wg_public_key = args["--relay-key"];

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        veskar::WgTransport transport;
        auto tunnel = co_await transport.connect(
            endpoint, veskar::TransportCredential::wire_guard(std::move(private_key)));
        if (!tunnel) {
          std::fprintf(stderr, "connect: %s\n", tunnel.error().text().c_str());
          status = 1;
          io.stop();
          co_return;
        }
        std::printf("connected\n");
        std::fflush(stdout);
        auto failure = co_await veskar::lab::pump(tun.get(), **tunnel);
        std::fprintf(stderr, "tunnel: %s\n", failure.text().c_str());
        status = 1;
        io.stop();
      },
      asio::detached);
  io.run();
  return status;
}
