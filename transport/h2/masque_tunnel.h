// The tunnel of a MASQUE CONNECT-IP request over HTTP/2: every IP packet, both ways, is a
// DATAGRAM capsule on the request stream.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/transport.h"
#include "transport/capsule/capsule.h"
#include "transport/h2/h2_pipe.h"

namespace veskar {

class MasqueTunnel final : public Tunnel {
 public:
  // Stream reads take at most this much at a time.
  static constexpr std::size_t kReadChunk = 16384;
  // Initial capacity of the reused capsule encode buffer.
  static constexpr std::size_t kWriteBufCapacity = 2048;
  // The stream's send buffer: a send is done once its capsule is in it, and waits while it
  // holds more than this.
  static constexpr std::size_t kSendBuffer = 1024 * 1024;

  MasqueTunnel(std::shared_ptr<H2Pipe> pipe, IpAddress peer);
  ~MasqueTunnel() override;

  std::string describe() const override;
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buffer) override;
  TunnelStats stats() const override { return stats_; }
  std::vector<AssignedAddress> assigned_addresses() const override { return assigned_; }
  std::optional<IpAddress> peer_addr() const override { return peer_; }

  // Reads capsules until the relay has assigned at least one usable address (connect's last
  // step); capsules before it, DATAGRAM ones included, are consumed.
  asio::awaitable<Result<void, TransportError>> wait_for_addresses();

 private:
  enum class Step { Delivered, Again, NeedBytes };
  // Next capsule from the decoder, handled; a delivered packet's length in `delivered`.
  Result<Step, TransportError> step(std::span<std::uint8_t> buffer, std::size_t& delivered);
  // Moves received stream bytes into the decoder; false when none are waiting.
  bool pull();

  std::shared_ptr<H2Pipe> pipe_;
  IpAddress peer_;
  std::vector<std::uint8_t> write_buf_;
  std::vector<AssignedAddress> assigned_;
  TunnelStats stats_;
  CapsuleDecoder decoder_;
};

}  // namespace veskar
