// The token client's name look-ups on sockets kept out of the tunnel: c-ares against the
// machine's own resolvers, every socket it opens handed to the protector before it is used (the
// kill switch lets only marked sockets out while no tunnel is up). The machine's own resolvers
// are those of its resolver file, or of the original kept beside it while the tunnel's file is in
// place; where that names only systemd-resolved's local stub, which would ask upstream on
// unmarked sockets of its own, the upstream servers resolved lists.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/protect_socket.h"
#include "platform/result.h"

namespace veskar {

struct MarkedResolverOptions {
  std::filesystem::path resolverFile = "/etc/resolv.conf";
  // systemd-resolved's list of the servers it asks.
  std::filesystem::path resolvedServersFile = "/run/systemd/resolve/resolv.conf";
  // Per try and server; each server is tried this many times.
  std::chrono::milliseconds timeout{2000};
  int tries = 2;
};

class MarkedResolver {
 public:
  enum class Failure { setup, notFound, protect, unreachable, cancelled };
  using Addresses = std::vector<asio::ip::tcp::endpoint>;
  using Done = std::function<void(Result<Addresses, Failure>)>;

  // Looks up `host` (IPv6 and IPv4 addresses, as the servers answer them) with `port`. `done`
  // runs on `executor`, later, exactly once, unless the resolver is destroyed first. Use the
  // resolver on the executor only.
  static std::unique_ptr<MarkedResolver> start(asio::any_io_executor executor,
                                               net::SocketProtector protect,
                                               MarkedResolverOptions options, std::string host,
                                               std::uint16_t port, Done done);
  // Ends the look-up: `done` gets Failure::cancelled unless it had its answer already.
  void cancel();
  ~MarkedResolver();
  MarkedResolver(const MarkedResolver&) = delete;
  MarkedResolver& operator=(const MarkedResolver&) = delete;

  struct State;

 private:
  explicit MarkedResolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veskar
