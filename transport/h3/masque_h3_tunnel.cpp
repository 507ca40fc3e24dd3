// CONNECT-IP tunnel over HTTP/3.
#include "transport/h3/masque_h3_tunnel.h"

#include <cstring>

#include "platform/random.h"
#include "transport/capsule/h3dgram.h"
#include "transport/capsule/varint.h"
#include "transport/h3/h3_migrator.h"
#include "transport/masque/tunnel_capsule.h"

namespace veskar {

std::size_t H3DatagramFit::prefix(std::uint64_t quarter_stream_id) {
  return varint::encoded_length(quarter_stream_id) + 1;
}

namespace {
constexpr std::size_t kCapsuleHeadroom = 8;  // type, length varint and context id of a capsule
constexpr std::uint64_t kMaxStreamBacklog = 4 << 20;  // unacknowledged capsule bytes we queue
// Type, length and context id of the DATAGRAM capsule carrying an IP packet, and the packet.
std::size_t ip_capsule_size(std::size_t packet_size) {
  return varint::encoded_length(static_cast<std::uint64_t>(CapsuleType::Datagram)) +
         varint::encoded_length(packet_size + 1) + 1 + packet_size;
}
TransportError unreachable() {
  return {TransportError::Unreachable, {}};
}
}  // namespace

MasqueH3Tunnel::MasqueH3Tunnel(std::shared_ptr<h3::ClientConnection> connection,
                               std::int64_t stream_id, SocketHook socket_hook)
    : connection_(std::move(connection)),
      stream_id_(stream_id),
      quarter_stream_id_(static_cast<std::uint64_t>(stream_id) / 4),
      prefix_(h3dgram::ip_packet_prefix(quarter_stream_id_)),
      migrator_(std::make_shared<H3Migrator>(connection_, std::move(socket_hook))),
      fairness_(random_u32() | 1) {}

MasqueH3Tunnel::~MasqueH3Tunnel() {
  connection_->close(0);
}

std::string MasqueH3Tunnel::describe() const {
  return "MasqueH3Tunnel { stats: tx_bytes=" + std::to_string(stats_.tx_bytes) +
         " rx_bytes=" + std::to_string(stats_.rx_bytes) +
         " stream_fallback_tx=" + std::to_string(stats_.stream_fallback_tx) +
         " stream_fallback_rx=" + std::to_string(stats_.stream_fallback_rx) + ", .. }";
}

std::optional<IpAddress> MasqueH3Tunnel::peer_addr() const {
  return from_asio(connection_->endpoint().connection().path().remote.address());
}

std::shared_ptr<Migrator> MasqueH3Tunnel::migrator() const {
  return migrator_;
}

asio::awaitable<Result<void, TransportError>> MasqueH3Tunnel::send(
    std::span<const std::uint8_t> packet) {
  auto limit = max_datagram_override_ ? max_datagram_override_ : connection_->max_datagram_size();
  if (H3DatagramFit::fits(packet.size(), quarter_stream_id_, limit)) {
    stats_.tx_bytes += prefix_.size + packet.size();
    auto sent = connection_->send_datagram(prefix_.view(), packet);
    // A datagram QUIC finds too large is lost like any datagram may be.
    if (!sent && sent.error() != quic::DatagramRefusal::TooLarge) co_return err(unreachable());
    co_return Result<void, TransportError>{};
  }
  // Counted as sent whatever becomes of it, like a datagram QUIC drops.
  stats_.tx_bytes += ip_capsule_size(packet.size());
  stats_.stream_fallback_tx += 1;
  // A stream the relay cannot keep up with drops packets as a full router queue would, rather
  // than holding ever more of them in memory.
  if (connection_->stream_backlog(stream_id_) > kMaxStreamBacklog) {
    if (connection_->closed()) co_return err(unreachable());
    co_return Result<void, TransportError>{};
  }
  std::vector<std::uint8_t> capsule;
  capsule.reserve(packet.size() + kCapsuleHeadroom);
  capsule::encode_ip_packet(packet, capsule);
  if (!connection_->send_data(stream_id_, capsule, false)) co_return err(unreachable());
  co_return Result<void, TransportError>{};
}

Result<std::optional<std::size_t>, TransportError> MasqueH3Tunnel::drain_capsules(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    auto next = decoder_.next_capsule();
    if (!next) return err(TransportError::io(next.error().text()));
    if (!*next) return std::optional<std::size_t>{};
    if (auto n = masque::on_capsule(**next, assigned_, buffer)) return n;
  }
}

bool MasqueH3Tunnel::pull_stream_bytes() {
  auto chunk = connection_->take_data(stream_id_);
  if (!chunk) return false;
  stats_.rx_bytes += chunk->size();
  decoder_.push(*chunk);
  return true;
}

std::optional<std::size_t> MasqueH3Tunnel::take_datagram(std::span<std::uint8_t> buffer,
                                                         bool& seen) {
  auto datagram = connection_->front_datagram();
  if (!datagram) return std::nullopt;
  seen = true;
  stats_.rx_bytes += datagram->size();
  auto decoded = h3dgram::decode(*datagram);
  std::optional<std::size_t> n;
  if (decoded && decoded->quarter_stream_id == quarter_stream_id_ && decoded->context_id == 0) {
    n = std::min(buffer.size(), decoded->payload.size());
    if (*n > 0) std::memcpy(buffer.data(), decoded->payload.data(), *n);
  }
  connection_->pop_datagram();
  return n;
}

Result<std::optional<std::size_t>, TransportError> MasqueH3Tunnel::poll(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    auto drained = drain_capsules(buffer);
    if (!drained) return err(drained.error());
    if (*drained) {
      stats_.stream_fallback_rx += 1;
      return drained;
    }
    // The request stream's end ends the tunnel, even while datagrams still arrive.
    if (connection_->stream_done(stream_id_) || connection_->closed()) return err(unreachable());
    // Neither source may starve the other: which one is looked at first is left to chance.
    fairness_ ^= fairness_ << 13;  // xorshift: cheap, and fairness needs no secrecy
    fairness_ ^= fairness_ >> 17;
    fairness_ ^= fairness_ << 5;
    bool datagram_first = (fairness_ & 1) != 0;
    bool progressed = false;
    for (int turn = 0; turn < 2 && !progressed; ++turn) {
      if ((turn == 0) == datagram_first) {
        if (auto n = take_datagram(buffer, progressed)) return std::optional<std::size_t>(*n);
      } else {
        progressed = pull_stream_bytes();
      }
    }
    if (!progressed) return std::optional<std::size_t>{};
  }
}

asio::awaitable<Result<std::size_t, TransportError>> MasqueH3Tunnel::recv(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    auto ready = poll(buffer);
    if (!ready) co_return err(ready.error());
    if (*ready) co_return **ready;
    // Nothing is taken off a queue across this wait, so abandoning it here loses nothing. The
    // session abandons recv for every burst the device brings, so it ends with no packet rather
    // than with an exception.
    const bool woken = co_await connection_->waker().wait();
    if (!woken) co_return std::size_t{0};
  }
}

std::optional<std::size_t> MasqueH3Tunnel::try_recv(std::span<std::uint8_t> buffer) {
  auto ready = poll(buffer);
  if (!ready) return std::nullopt;  // the next recv() reports it
  return *ready;
}

asio::awaitable<Result<void, TransportError>> MasqueH3Tunnel::wait_for_addresses() {
  std::span<std::uint8_t> no_buffer;
  while (assigned_.empty()) {
    auto next = decoder_.next_capsule();
    if (!next) co_return err(TransportError::io(next.error().text()));
    if (*next) {
      (void)masque::on_capsule(**next, assigned_,
                               no_buffer);  // an early DATAGRAM capsule is dropped
      continue;
    }
    if (pull_stream_bytes()) continue;
    // Datagrams are left queued for recv().
    if (connection_->stream_done(stream_id_) || connection_->closed()) {
      co_return err(unreachable());
    }
    const bool woken = co_await connection_->waker().wait();
    if (!woken) co_return err(TransportError::io("cancelled"));
  }
  co_return Result<void, TransportError>{};
}

}  // namespace veskar
