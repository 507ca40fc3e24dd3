// veskar-lab-client: hosts the tunnel core on a real TUN device in the current network namespace,
// connects to a lab relay, reports the outcome, and keeps the tunnel up until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lab/client/lab_client.h"
#include "lab/files.h"
#include "platform/text.h"
#include "transport/tls/client_config.h"

namespace {

using namespace veskar;
using lab::read_file;

// Collects the command line into one LabClientOptions, hands it to LabClient::start, waits once
// for the tunnel to settle, optionally records that result, and then holds a connected tunnel
// until a signal arrives. The extra TLS roots are registered and the two signals blocked before
// start, because the client's work begins there. Exit code 2 means a bad command line, 1 an
// unreadable input file, a failed start or a tunnel that did not settle as connected, and 0 a
// tunnel that did.
constexpr const char* kUsage = R"(usage: veskar-lab-client [options]
  --endpoint KIND,HOST,PORT[,ADDR]  a relay endpoint (KIND: wg, masqueH3, masqueH2); ADDR is the
                                    address the resolver answers for HOST (repeatable)
  --wg-public-key KEY               the relay's WireGuard key (for wg endpoints)
  --wg-key-file FILE                the device's WireGuard private key (Base64, first line)
  --wg-address CIDR                 an IPv4 address of the WireGuard device (repeatable)
  --ca FILE                         trust this CA besides the system's (repeatable)
  --tokens FILE                     access token header values, one a line
  --tun NAME                        TUN device to create (default veskar0)
  --state-file FILE                 write the settled state, transport and addresses here
  --settle-seconds N                give up waiting for connected after N seconds (default 20)
)";

std::optional<CoreTransport> kind_of(const std::string& name) {
  // Accepted spellings are whatever to_string gives for these three values, so a new transport
  // kind has to be added to this list before --endpoint can name it.
  for (auto t : {CoreTransport::wg, CoreTransport::masqueH3, CoreTransport::masqueH2}) {
    if (to_string(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  lab::LabClientOptions options;
  std::vector<std::string> cas;
  std::string tokens_file, state_file, wg_key, wg_key_file;
  std::vector<std::string> wg_addresses;
  int settle_seconds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a last argument without one, even a known option, ends in the
    // usage text.
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--endpoint") {
      std::vector<std::string> parts;
      std::stringstream s(value);
      for (std::string part; std::getline(s, part, ',');) parts.push_back(part);
      auto kind = parts.size() >= 3 ? kind_of(parts[0]) : std::nullopt;
      if (!kind) {
        std::cerr << "veskar-lab-client: bad endpoint " << value << "\n";
        return 2;
      }
      RelayEndpoint e;
      e.transport = *kind;
      e.host = parts[1];
      e.port = static_cast<std::uint16_t>(std::atoi(parts[2].c_str()));
      if (parts.size() > 3) e.addrs.push_back(parts[3]);
      options.endpoints.push_back(std::move(e));
    } else if (arg == "--wg-public-key") {
      wg_key = value;
    } else if (arg == "--wg-key-file") {
      wg_key_file = value;
    } else if (arg == "--wg-address") {
      wg_addresses.push_back(value);
    } else if (arg == "--ca") {
      cas.push_back(value);
    } else if (arg == "--tokens") {
      tokens_file = value;
    } else if (arg == "--tun") {
      options.tun_name = value;
    } else if (arg == "--state-file") {
      state_file = value;
    } else if (arg == "--settle-seconds") {
      settle_seconds = std::atoi(value.c_str());
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Done after the whole command line is read, so --wg-public-key may stand before or after the
  // endpoints it applies to.
  for (auto& e : options.endpoints) {
    if (e.transport == CoreTransport::wg && !wg_key.empty()) e.wg_public_key = wg_key;
  }

  if (!wg_key_file.empty()) {
    // From a file, so that the key never shows in the process list.
    auto text = read_file(wg_key_file);
    if (!text) {
      std::cerr << "veskar-lab-client: cannot read " << wg_key_file << "\n";
      return 1;
    }
    WgDevice device;
    device.private_key = WgPrivateKey(trim_whitespace(*text));
    // Wiped only after the private key has been built from this text; the other way round the key
    // would be made from cleared bytes.
    secure_clear(*text);
    // The --wg-address values are used only here, so they have no effect without --wg-key-file.
    device.ipv4_addresses = wg_addresses;
    device.mtu = kTunnelMtu;
    options.wg_device = std::move(device);
  }

  std::vector<std::string> pems;
  for (const auto& path : cas) {
    auto pem = read_file(path);
    if (!pem) {
      std::cerr << "veskar-lab-client: cannot read " << path << "\n";
      return 1;
    }
    pems.push_back(*pem);
  }
  tls::set_extra_roots(std::move(pems));

  if (!tokens_file.empty()) {
    auto text = read_file(tokens_file);
    if (!text) {
      std::cerr << "veskar-lab-client: cannot read " << tokens_file << "\n";
      return 1;
    }
    std::stringstream s(*text);
    for (std::string line; std::getline(s, line);) {
      // Lines of nothing but whitespace give no token; the others are kept as read, untrimmed.
      if (!trim_whitespace(line).empty()) options.tokens.push_back(line);
    }
    secure_clear(*text);
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so it must be set before start creates any; otherwise such a
  // thread could take SIGTERM with its default action and end the process before stop. A signal
  // that comes while settling stays pending and makes sigwait return at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto client = lab::LabClient::start(std::move(options));
  if (!client) {
    std::cerr << "veskar-lab-client: " << client.error() << "\n";
    return 1;
  }
  const auto state = (*client)->wait_settled(std::chrono::seconds(settle_seconds));
  const bool connected = state.state == CoreState::Case::connected;
  if (!state_file.empty()) {
    // Written beside the target and renamed over it, so a reader polling for the state file does
    // not meet a half-written one.
    std::ofstream out(state_file + ".tmp", std::ios::trunc);
    out << "state=" << to_string(state.state) << "\n";
    if (connected) out << "transport=" << to_string(state.transport) << "\n";
    if (!state.reason.empty()) out << "reason=" << state.reason << "\n";
    if (auto s = (*client)->settings()) {
      out << "addresses=";
      for (const auto& a : s->ipv4_addresses) out << a << " ";
      for (const auto& a : s->ipv6_addresses) out << a << " ";
      out << "\nremote=" << s->tunnel_remote_address << "\nmtu=" << s->mtu << "\n";
    }
    // Closing flushes the stream's buffer, which has to happen before the rename publishes the
    // file.
    out.close();
    std::rename((state_file + ".tmp").c_str(), state_file.c_str());
  }
  if (connected) {
    int sig = 0;
    sigwait(&set, &sig);
  }
  const auto stats = (*client)->stats();
  (*client)->stop();
  std::cout << "lab-client: tunnel carried " << stats.tx_packets << " packets / " << stats.tx_bytes
            << " bytes out, " << stats.rx_packets << " packets / " << stats.rx_bytes << " bytes in"
            << std::endl;
  // Uses the result of the settle wait, so a tunnel lost later does not change the exit code.
  return connected ? 0 : 1;
}
