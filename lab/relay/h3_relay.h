// The lab relay's HTTP/3 side: the same CONNECT-IP behaviour as the HTTP/2 relay (token check,
// address assignment, routes, faults, forwarding to a TUN device or echo) over QUIC, with
// packets as HTTP/3 datagrams when they fit and clients free to migrate.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "lab/relay/relay.h"
#include "platform/result.h"

namespace veskar::lab {

class H3Relay {
 public:
  // Serves UDP on `config.listen`'s address and port; serves on `io`'s thread.
  static Result<std::shared_ptr<H3Relay>, std::string> start(asio::io_context& io,
                                                             RelayConfig config);
  ~H3Relay();

  std::uint16_t port() const;
  void set_faults(RelayFaults faults);
  RelayCounters counters() const;
  // Clients that moved to a new path and were validated there.
  std::uint64_t migrations() const;
  void stop();

  struct Impl;

 private:
  explicit H3Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace veskar::lab
