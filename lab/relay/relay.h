// The lab relay: an HTTP/2 CONNECT-IP server for tests, the demo and benchmarks. It checks the
// access token, assigns each client an address, advertises routes and forwards IP packets
// between its clients and a TUN device (or echoes them back when it has none). Faults can be
// scripted to play a misbehaving relay.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/pki.h"
#include "platform/ip_address.h"
#include "platform/result.h"
#include "transport/capsule/capsule.h"

namespace veskar::lab {

struct RelayFaults {
  std::optional<int> status;        // answer every request with this status instead of 200
  bool no_address_assign = false;   // never send ADDRESS_ASSIGN
  bool close_early = false;         // end the stream right after the 200
  bool oversize_capsule = false;    // after the assignment, announce a 65,552-byte capsule
  bool early_datagram = false;      // send a DATAGRAM capsule before the assignment
  bool malformed_flood = false;     // after the assignment, a burst of malformed capsules
  std::optional<std::string> alpn;  // offer only this ALPN protocol ("" for none) instead of h2
  bool operator==(const RelayFaults&) const = default;
};

// Says whether a token header value may open a tunnel.
using TokenCheck = std::function<bool(std::string_view token)>;

struct RelayConfig {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  ServerIdentity identity;
  TokenCheck token_check;  // required
  // Client addresses: the n-th client gets base + n + 2 (base + 1 is the relay's own).
  IpAddress v4_pool = *IpAddress::parse("10.99.0.0");
  std::optional<IpAddress> v6_pool;
  std::vector<IpRange> routes = {
      {*IpAddress::parse("0.0.0.0"), *IpAddress::parse("255.255.255.255"), 0}};
  int tun_fd = -1;  // taken over when set; -1 echoes every packet back to its sender
  RelayFaults faults;
};

struct RelayCounters {
  std::uint64_t tunnels_opened = 0;
  std::uint64_t requests_refused = 0;
  std::uint64_t packets_forwarded = 0;
};

class Relay {
 public:
  // Listens at once; serves on `io`'s threads.
  static Result<std::shared_ptr<Relay>, std::string> start(asio::io_context& io,
                                                           RelayConfig config);
  ~Relay();

  std::uint16_t port() const;
  // Takes effect for requests that arrive afterwards. Call on the io_context's thread or while it
  // does not run.
  void set_faults(RelayFaults faults);
  RelayCounters counters() const;
  void stop();

  struct Impl;

 private:
  explicit Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace veskar::lab
