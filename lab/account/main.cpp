// veskar-lab-account: the lab account service for the demo and for tests that run it as its own
// process. Prints the application's configuration values once it listens, then serves until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lab/account/account_service.h"

namespace {

constexpr const char* kUsage = R"(usage: veskar-lab-account --state DIR [options]
  --state DIR            accounts, issuer and directory keys; kept across restarts
  --listen ADDR:PORT     address to serve on (default 127.0.0.1:0, any free port;
                         IPv6 as [ADDR]:PORT)
  --name NAME            DNS name for the certificate (repeatable; default localhost)
  --relays FILE          JSON array of relays in the directory's form
  --serial N             directory serial (default 1)
  --expires-at T         directory expiry, seconds since 1970 (default: a day after each fetch)
  --device-slots N       device slots of new accounts (default 5)
  --ca-out FILE          write the throw-away CA certificate (PEM) here
  --issuer-keys-out FILE write the issuer key records for the lab relay here
  --ready-file FILE      write the configuration values here once listening
)";

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  veskar::lab::AccountServiceOptions options;
  std::string relays, ca_out, keys_out, ready_file;
  bool names_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--state") {
      options.state_dir = value;
    } else if (arg == "--listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << kUsage;
        return 2;
      }
      std::string host = value.substr(0, colon);
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      options.listen_address = host;
      options.port =
          static_cast<std::uint16_t>(std::strtoul(value.c_str() + colon + 1, nullptr, 10));
    } else if (arg == "--name") {
      if (!names_given) options.dns_names.clear();
      names_given = true;
      options.dns_names.push_back(value);
    } else if (arg == "--relays") {
      relays = value;
    } else if (arg == "--serial") {
      options.directory.serial = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--expires-at") {
      options.directory.expires_at = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--device-slots") {
      options.device_slots = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--ca-out") {
      ca_out = value;
    } else if (arg == "--issuer-keys-out") {
      keys_out = value;
    } else if (arg == "--ready-file") {
      ready_file = value;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (options.state_dir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (!relays.empty()) {
    std::ifstream in(relays);
    std::stringstream text;
    text << in.rdbuf();
    auto list = veskar::lab::read_relay_list(text.str());
    if (!in || !list) {
      std::cerr << "veskar-lab-account: " << (list ? "cannot read " + relays : list.error())
                << "\n";
      return 1;
    }
    options.directory.relays = std::move(list).value();
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the service's threads inherit it

  auto service = veskar::lab::AccountService::start(options);
  if (!service) {
    std::cerr << "veskar-lab-account: " << service.error() << "\n";
    return 1;
  }
  const std::string ca_file = ca_out.empty() ? (options.state_dir / "ca.pem").string() : ca_out;
  const std::string keys_file =
      keys_out.empty() ? (options.state_dir / "issuer-keys.json").string() : keys_out;
  if (!write_file(ca_file, (*service)->ca_pem()) ||
      !write_file(keys_file, (*service)->issuer_keys_json())) {
    std::cerr << "veskar-lab-account: cannot write " << ca_file << " or " << keys_file << "\n";
    return 1;
  }
  const std::string config = "VESKARAPIBaseURL=" + (*service)->base_url() +
                             "\nVESKARDirectoryPublicKey=" + (*service)->directory_public_key() +
                             "\nCAFile=" + ca_file + "\nIssuerKeysFile=" + keys_file + "\n";
  std::cout << config << std::flush;
  if (!ready_file.empty() && !write_file(ready_file, config)) {
    std::cerr << "veskar-lab-account: cannot write " << ready_file << "\n";
    return 1;
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
