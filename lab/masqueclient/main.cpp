// veskar-lab-masqueclient: connects our MASQUE transport (HTTP/3 or HTTP/2) to a lab relay and
// carries a TUN device's packets through it, for the demo and benchmarks. Prints "connected" and
// the assigned addresses once the tunnel is up.
//
//   veskar-lab-masqueclient --transport h3|h2 --tun NAME --host HOST --port PORT --ca FILE
//                           --token-file FILE
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "lab/files.h"
#include "lab/tun.h"
#include "lab/tunnel_client.h"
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
  const std::string ca = veskar::lab::read_file(args["--ca"]).value_or("");
  auto config = veskar::tls::client_config(veskar::tls::RootStore{false, {ca}}, h3 ? "h3" : "h2");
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
  std::unique_ptr<veskar::Transport> transport;
  if (h3) {
    transport = std::make_unique<veskar::MasqueH3Transport>(*config);
  } else {
    transport = std::make_unique<veskar::MasqueH2Transport>(*config);
  }
  // The token's first line, from a file so that it never shows in the process list.
  const auto credential = veskar::TransportCredential::access_token(
      veskar::lab::read_secret_line(args["--token-file"]));
  return veskar::lab::run_tunnel_client(tun.get(), *transport, endpoint, credential);
}
