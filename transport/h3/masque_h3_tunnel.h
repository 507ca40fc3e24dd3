// An open CONNECT-IP tunnel over HTTP/3: packets as HTTP/3 datagrams when they fit, else as
// DATAGRAM capsules on the request stream; the relay's capsules read from that stream.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/transport.h"
#include "transport/capsule/capsule.h"
#include "transport/capsule/h3dgram.h"
#include "transport/h3/client_connection.h"

namespace veskar {

class H3Migrator;

// When a packet fits one HTTP/3 datagram.
namespace H3DatagramFit {

// Bytes in front of the packet: the quarter stream id's varint and the one-byte context id 0.
std::size_t prefix(std::uint64_t quarter_stream_id);

inline bool fits(std::size_t packet_length, std::uint64_t quarter_stream_id,
                 std::optional<std::size_t> max_datagram_size) {
  return max_datagram_size && packet_length + prefix(quarter_stream_id) <= *max_datagram_size;
}

}  // namespace H3DatagramFit

class MasqueH3Tunnel final : public Tunnel {
 public:
  MasqueH3Tunnel(std::shared_ptr<h3::ClientConnection> connection, std::int64_t stream_id,
                 SocketHook socket_hook);
  // Closes the connection with application error 0 and an empty reason.
  ~MasqueH3Tunnel() override;

  std::string describe() const override;
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buffer) override;
  TunnelStats stats() const override { return stats_; }
  std::vector<AssignedAddress> assigned_addresses() const override { return assigned_; }
  std::optional<IpAddress> peer_addr() const override;
  std::shared_ptr<Migrator> migrator() const override;

  // Waits until the relay's ADDRESS_ASSIGN gives at least one usable address; the caller bounds
  // the wait.
  asio::awaitable<Result<void, TransportError>> wait_for_addresses();

  std::uint64_t quarter_stream_id() const { return quarter_stream_id_; }
  // Replaces the connection's maximum datagram size (tests of the datagram boundary).
  void set_max_datagram_size(std::optional<std::size_t> size) { max_datagram_override_ = size; }

 private:
  enum class Step { Packet, NeedBytes };
  // Takes buffered capsules until one delivers a packet into `buffer` (its length) or none is
  // left (nullopt).
  Result<std::optional<std::size_t>, TransportError> drain_capsules(std::span<std::uint8_t> buffer);
  // Moves one piece of stream payload into the decoder; false when none is waiting.
  bool pull_stream_bytes();
  std::optional<std::size_t> take_datagram(std::span<std::uint8_t> buffer, bool& seen);
  // One non-waiting pass over capsules, datagrams and stream bytes (random order of the two
  // sources); nullopt when nothing is ready.
  Result<std::optional<std::size_t>, TransportError> poll(std::span<std::uint8_t> buffer);

  std::shared_ptr<h3::ClientConnection> connection_;
  std::int64_t stream_id_;
  std::uint64_t quarter_stream_id_;
  h3dgram::IpPacketPrefix prefix_;  // before every packet sent as a datagram
  CapsuleDecoder decoder_;
  std::vector<AssignedAddress> assigned_;
  TunnelStats stats_;
  std::shared_ptr<H3Migrator> migrator_;
  std::optional<std::size_t> max_datagram_override_;
  std::uint32_t fairness_;  // picks which source recv looks at first
};

}  // namespace veskar
