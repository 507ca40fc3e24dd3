// veskar-lab-masqueclient: connects our MASQUE transport (HTTP/3 or HTTP/2) to a lab relay and
// carries a TUN device's packets through it, for the demo and benchmarks. Prints "connected" and
// the assigned addresses once the tunnel is up.
//
//   veskar-lab-masqueclient --transport h3|h2 --tun NAME --host HOST --port PORT --ca FILE
//                           --token-file FILE
#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lab/tun_pump.h"
#include "platform/unique_fd.h"
#include "transport/h2/masque_h2_transport.h"
#include "transport/h3/masque_h3_transport.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required :
       {"--transport", "--tun", "--host", "--port", "--ca", "--token-file"}) {
    if (!args.count(required) || (args["--transport"] != "h3" && args["--transport"] != "h2")) {
      std::fprintf(stderr,
                   "usage: %s --transport h3|h2 --tun NAME --host HOST --port PORT --ca FILE "
                   "--token-file FILE\n",
                   argv[0]);
      return 2;
    }
  }
  const bool h3 = args["--transport"] == "h3";
  std::ifstream ca_file(args["--ca"]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  // The token comes from a file (its first line) so that it never shows in the process list.
  std::ifstream token_file(args["--token-file"]);
  std::string token_text;
  std::getline(token_file, token_text);
  veskar::SecretString token(token_text);
  veskar::secure_clear(token_text);

  auto config =
      veskar::tls::client_config(veskar::tls::RootStore{false, {ca.str()}}, h3 ? "h3" : "h2");
  if (!config) {
    std::fprintf(stderr, "tls: %s\n", config.error().c_str());
    return 1;
  }
  auto opened = veskar::lab::open_tun(args["--tun"]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  veskar::UniqueFd tun(*opened);
  veskar::Endpoint endpoint;
  endpoint.transport = h3 ? veskar::TransportKind::masque_h3 : veskar::TransportKind::masque_h2;
  endpoint.host = args["--host"];
  endpoint.port = static_cast<std::uint16_t>(std::stoul(args["--port"]));

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::shared_ptr<veskar::Transport> transport;
        if (h3) {
          transport = std::make_shared<veskar::MasqueH3Transport>(*config);
        } else {
          transport = std::make_shared<veskar::MasqueH2Transport>(*config);
        }
        auto tunnel = co_await transport->connect(
            endpoint, veskar::TransportCredential::access_token(std::move(token)));
        if (!tunnel) {
          std::fprintf(stderr, "connect: %s\n", tunnel.error().text().c_str());
          status = 1;
          io.stop();
          co_return;
        }
        std::printf("connected");
        for (const auto& a : (*tunnel)->assigned_addresses()) {
          std::printf(" %s/%u", a.address.to_string().c_str(), a.prefix_length);
        }
        std::printf("\n");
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
