// veskar-lab-wgclient: connects our WireGuard transport to a relay and carries a TUN device's
// packets through it, for the demo and benchmarks. Prints "connected" once the tunnel is up.
//
//   veskar-lab-wgclient --tun NAME --host HOST --port PORT --relay-key BASE64 --key-file PATH
#include <cstdio>
#include <map>
#include <string>

#include "lab/files.h"
#include "lab/tun.h"
#include "lab/tunnel_client.h"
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
  veskar::WgTransport transport;
  // The private key comes from a file so that it never shows in the process list.
  const auto credential =
      veskar::TransportCredential::wire_guard(veskar::lab::read_secret_line(args["--key-file"]));
  return veskar::lab::run_tunnel_client(tun.get(), transport, endpoint, credential);
}
