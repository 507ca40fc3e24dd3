// veskar-lab-relay: the lab's HTTP/2 CONNECT-IP relay. It makes its own CA and server certificate
// at start (only the CA certificate is written out, for clients to trust; with a state folder the
// CA is kept there and reused, so clients keep trusting a restarted relay), checks tokens against
// the issuer keys it is given, and forwards packets to a TUN device.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lab/files.h"
#include "lab/relay/h3_relay.h"
#include "lab/relay/relay.h"
#include "lab/tokens.h"
#include "lab/tun.h"

namespace {

using namespace veskar;
using lab::read_file;

// Nothing ties this text to the parser in main(), so a new option or a changed default must be
// entered in both places.
constexpr const char* kUsage = R"(usage: veskar-lab-relay [options]
  --listen ADDR:PORT     where to listen (default 127.0.0.1:8443; [v6]:port for IPv6)
  --name DNS             a DNS name for the server certificate (repeatable)
  --ip ADDR              an IP address for the server certificate (repeatable)
  --ca-out FILE          write the CA certificate (PEM) here
  --state-dir DIR        keep the CA (certificate and key) in DIR and reuse it on restart
  --issuer-keys FILE     JSON array of issuer key records; tokens must verify against them
  --tun NAME             forward packets to this TUN device (default: echo them back)
  --pool4 ADDR           client IPv4 addresses start at ADDR+2 (default 10.99.0.0)
  --pool6 ADDR           also assign IPv6 addresses from ADDR+2
  --ready-file FILE      write the listening port here once ready
  --h3                   serve HTTP/3 over QUIC (UDP) instead of HTTP/2
faults:
  --fault-status N       answer every request with status N
  --fault-no-assign      never send ADDRESS_ASSIGN
  --fault-close-early    end the stream right after the 200
  --fault-oversize       announce a 65,552-byte capsule after the assignment
  --fault-early-datagram send a DATAGRAM capsule before the assignment
  --fault-alpn PROTO     offer only PROTO ("" for none) instead of h2
  --fault-flood          after the assignment, send a burst of malformed capsules (and, over
                         HTTP/3, malformed datagrams)
)";

// Writes `text` to `path` through a private temporary file and a rename.
bool write_private(const std::string& path, std::string_view text) {
  // The temporary file sits beside the target, which keeps the rename inside one file system. A
  // reader then sees either the old file or the whole new one.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, so it has mode 0600 from the start and never takes over
  // the mode or contents of an existing one. That is why any leftover is unlinked first.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The fsync comes before the rename so that the final name does
  // not come to stand for data that has not reached the disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// The CA kept in `dir`, or a new one saved there.
veskar::Result<veskar::lab::TestCa, std::string> state_ca(const std::string& dir) {
  // Without a state folder the CA lives only as long as this process, and clients need the new
  // certificate after each restart.
  if (dir.empty()) return veskar::lab::TestCa::create("Veskar Lab CA");
  ::mkdir(dir.c_str(), 0700);
  const std::string cert_path = dir + "/ca.pem", key_path = dir + "/ca.key";
  auto cert = read_file(cert_path);
  auto key = read_file(key_path);
  // Both files are needed; if either cannot be read, a new CA is made below. A pair that reads but
  // does not import is returned as an error and not replaced, since a new CA would break the trust
  // of existing clients.
  if (cert && key) {
    veskar::SecretString key_pem(std::move(*key));
    return veskar::lab::TestCa::from_pem(std::move(*cert), std::move(key_pem));
  }
  auto ca = veskar::lab::TestCa::create("Veskar Lab CA");
  if (!ca) return ca;
  // The key goes first: in a new folder, a stop between the two writes leaves a key without a
  // certificate, which the next start treats as no CA at all.
  if (!write_private(key_path, ca->key_pem().reveal()) ||
      !write_private(cert_path, ca->cert_pem())) {
    return veskar::err("cannot save the CA in " + dir);
  }
  return ca;
}

int fail(const std::string& message) {
  std::cerr << "veskar-lab-relay: " << message << "\n";
  return 1;
}

}  // namespace

// Sets up in order: options, issuer keys, CA and server certificate, TUN, relay. Bad usage exits
// with 2, a failed setup with 1, and a run ended by a signal with 0.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443";
  std::vector<std::string> names, ips;
  std::string ca_out, issuer_keys, tun, ready_file, state_dir;
  lab::RelayConfig config;
  bool h3 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves the loop's `i` past it, so call it
    // exactly once per option. A missing value ends the program with the usage text.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen")
      listen = value();
    else if (arg == "--name")
      names.push_back(value());
    else if (arg == "--ip")
      ips.push_back(value());
    else if (arg == "--ca-out")
      ca_out = value();
    else if (arg == "--state-dir")
      state_dir = value();
    else if (arg == "--issuer-keys")
      issuer_keys = value();
    else if (arg == "--tun")
      tun = value();
    else if (arg == "--h3")
      h3 = true;
    else if (arg == "--ready-file")
      ready_file = value();
    else if (arg == "--pool4" || arg == "--pool6") {
      // `arg` is a copy, so it still names the option after value() has moved `i`.
      auto ip = IpAddress::parse(value());
      if (!ip) return fail("bad address for " + arg);
      if (arg == "--pool4")
        config.v4_pool = *ip;
      else
        config.v6_pool = *ip;
    } else if (arg == "--fault-status")
      config.faults.status = std::atoi(value().c_str());
    else if (arg == "--fault-no-assign")
      config.faults.no_address_assign = true;
    else if (arg == "--fault-close-early")
      config.faults.close_early = true;
    else if (arg == "--fault-oversize")
      config.faults.oversize_capsule = true;
    else if (arg == "--fault-early-datagram")
      config.faults.early_datagram = true;
    else if (arg == "--fault-flood")
      config.faults.malformed_flood = true;
    else if (arg == "--fault-alpn")
      config.faults.alpn = value();
    else {
      std::cerr << kUsage;
      return 2;
    }
  }

  // The last colon is the one before the port, as IPv6 addresses contain colons too: "[::1]:8443"
  // splits into "[::1]" and "8443", and the brackets are then cut off because make_address takes
  // "::1".
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("--listen needs ADDR:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("bad listen address " + host);
  // Port 0 lets the system pick a free port; the ready file and the log line report the one in
  // use.
  config.listen = {address, static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1))};

  if (issuer_keys.empty()) return fail("--issuer-keys is required: the relay checks every token");
  auto keys_json = read_file(issuer_keys);
  if (!keys_json) return fail("cannot read " + issuer_keys);
  auto keys = lab::read_issuer_keys(*keys_json);
  if (!keys) return fail(keys.error());
  auto check = lab::TokenSpendCheck::create(*keys);
  if (!check) return fail("issuer keys: " + check.error());
  // The check moves into the lambda, so it lives as long as the config that the relay keeps.
  config.token_check = [check = std::move(check).value()](std::string_view token) {
    return check->accept(token);
  };

  auto ca = state_ca(state_dir);
  if (!ca) return fail(ca.error());
  // Gives the certificate one name to be checked against when no --name or --ip was passed.
  if (names.empty() && ips.empty()) names.push_back("relay.lab");
  auto identity = ca->issue_server(names, ips);
  if (!identity) return fail(identity.error());
  config.identity = std::move(identity).value();
  // Written before the relay starts, so a client that waits for the ready file can already load
  // the certificate.
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::trunc);
    out << ca->cert_pem();
    if (!out) return fail("cannot write " + ca_out);
  }

  if (!tun.empty()) {
    // Runs of one flow reach the kernel as single writes (tun_coalescer.h), so the relay's
    // TUN is not the slowest step of what the lab measures.
    auto fd = lab::open_tun(tun, /*vnet_header=*/true);
    if (!fd) return fail(fd.error());
    config.tun_fd = *fd;
  }

  asio::io_context io;
  // A generic lambda, because the two relays are unrelated types with the same methods. Its
  // by-value `relay` pointer keeps the relay alive until the run is over, and the signal handler
  // may refer to these locals because io.run() returns before they go.
  auto serve = [&](auto relay) {
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
      // The relay closes its sockets first; io.stop() then makes run() return even if handlers are
      // still waiting.
      relay->stop();
      io.stop();
    });
    // The relay is already bound here, so a port in this file means that clients can connect.
    if (!ready_file.empty()) {
      std::ofstream out(ready_file, std::ios::trunc);
      out << relay->port() << "\n";
    }
    std::cerr << "veskar-lab-relay: listening on port " << relay->port() << (h3 ? " (HTTP/3)" : "")
              << "\n";
    io.run();
    // Read after the loop has ended, when no handler can change the counts any more.
    const auto c = relay->counters();
    std::cerr << "veskar-lab-relay: " << c.tunnels_opened << " tunnels, " << c.requests_refused
              << " refused, " << c.packets_forwarded << " packets forwarded\n";
    return 0;
  };
  // Each branch moves `config` away and returns, so it is used only once.
  if (h3) {
    auto relay = lab::H3Relay::start(io, std::move(config));
    if (!relay) return fail(relay.error());
    return serve(*relay);
  }
  auto relay = lab::Relay::start(io, std::move(config));
  if (!relay) return fail(relay.error());
  return serve(*relay);
}
