// veskar-lab-dns: the lab's name server, so that lab services can be named by host.
// usage: veskar-lab-dns --listen ADDRESS [--port N] --record NAME=ADDRESS[,ADDRESS...]...
//        [--ready-file FILE]
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "lab/name_server.h"

// Reads option pairs into a listen address, a port and a record table, starts the server on them
// and waits for SIGTERM or SIGINT. Bad values and unknown options only clear a flag, so argument
// errors meet in one check that exits with 2; a failed start exits with 1.
int main(int argc, char** argv) {
  using namespace veskar;
  std::optional<IpAddress> listen;
  unsigned long port = 53;
  std::string ready;
  lab::DnsRecords records;
  bool ok = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--listen") {
      listen = IpAddress::parse(value);
      ok = ok && listen;
    } else if (arg == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
    } else if (arg == "--record") {
      ok = ok && lab::add_dns_record(records, value);
    } else if (arg == "--ready-file") {
      ready = value;
    } else {
      ok = false;
    }
  }
  if (!ok || !listen || records.empty() || port == 0 || port > 65535 || argc % 2 == 0) {
    std::cerr << "usage: veskar-lab-dns --listen ADDRESS [--port N] "
                 "--record NAME=ADDRESS[,ADDRESS...]... [--ready-file FILE]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto server = lab::NameServer::start(*listen, records, static_cast<std::uint16_t>(port));
  if (!server) {
    std::cerr << "veskar-lab-dns: " << server.error() << "\n";
    return 1;
  }
  if (!ready.empty()) std::ofstream(ready) << "ready\n";
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  return 0;
}
