// MASQUE over HTTP/2 tunnel: capsules in, capsules out, on the one stream of its connection.
#include "transport/h2/masque_tunnel.h"

#include "transport/masque/tunnel_capsule.h"

#include <algorithm>
#include <cstring>

namespace veskar {
namespace {

TransportError unreachable() {
  return {TransportError::Unreachable, {}};
}

}  // namespace

MasqueTunnel::MasqueTunnel(std::shared_ptr<H2Pipe> pipe, IpAddress peer)
    : pipe_(std::move(pipe)), peer_(peer) {
  write_buf_.reserve(kWriteBufCapacity);
}

MasqueTunnel::~MasqueTunnel() {
  // The connection and its tasks live only for this tunnel.
  pipe_->close();
}

std::string MasqueTunnel::describe() const {
  return "MasqueTunnel { stats: tx_bytes=" + std::to_string(stats_.tx_bytes) +
         " rx_bytes=" + std::to_string(stats_.rx_bytes) + ", .. }";
}

bool MasqueTunnel::pull() {
  auto in = pipe_->inbound();
  if (in.empty()) return false;
  const std::size_t n = std::min(in.size(), kReadChunk);
  decoder_.push(in.first(n));
  stats_.rx_bytes += n;
  pipe_->consume(n);
  return true;
}

Result<MasqueTunnel::Step, TransportError> MasqueTunnel::step(std::span<std::uint8_t> buffer,
                                                              std::size_t& delivered) {
  if (decoder_.buffered() == 0) {
    // A whole IP packet at the front of the stream is copied once, straight into `buffer`.
    if (auto view = capsule::peek_ip_packet(pipe_->inbound())) {
      delivered = std::min(view->packet.size(), buffer.size());
      if (delivered > 0) std::memcpy(buffer.data(), view->packet.data(), delivered);
      stats_.rx_bytes += view->consumed;
      pipe_->consume(view->consumed);
      return Step::Delivered;
    }
  }
  auto next = decoder_.next_capsule();
  if (!next.ok()) return err(TransportError::io(next.error().text()));
  if (!next.value()) return pull() ? Step::Again : Step::NeedBytes;
  if (auto n = masque::on_capsule(*next.value(), assigned_, buffer)) {
    delivered = *n;
    return Step::Delivered;
  }
  return Step::Again;
}

std::optional<std::size_t> MasqueTunnel::try_recv(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::size_t n = 0;
    auto s = step(buffer, n);
    if (!s.ok() || s.value() == Step::NeedBytes) return std::nullopt;
    if (s.value() == Step::Delivered) return n;
  }
}

asio::awaitable<Result<std::size_t, TransportError>> MasqueTunnel::recv(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    std::size_t n = 0;
    auto s = step(buffer, n);
    if (!s.ok()) co_return err(s.error());
    if (s.value() == Step::Delivered) co_return n;
    if (s.value() == Step::Again) continue;
    if (pipe_->ended()) co_return err(unreachable());
    // Bytes move into the decoder only after this wait, so abandoning it loses nothing. The
    // session abandons recv for every burst the device brings, so it ends with no packet rather
    // than with an exception or a failure of the tunnel.
    const bool woken = co_await pipe_->wait_event();
    if (!woken) co_return std::size_t{0};
  }
}

asio::awaitable<Result<void, TransportError>> MasqueTunnel::wait_for_addresses() {
  std::span<std::uint8_t> none;
  while (assigned_.empty()) {
    std::size_t n = 0;
    auto s = step(none, n);
    if (!s.ok()) co_return err(s.error());
    if (s.value() != Step::NeedBytes) continue;
    if (pipe_->ended()) co_return err(unreachable());
    const bool ok_wait = co_await pipe_->wait_event();
    if (!ok_wait) co_return err(unreachable());
  }
  co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> MasqueTunnel::send(
    std::span<const std::uint8_t> packet) {
  write_buf_.clear();
  capsule::encode_ip_packet(packet, write_buf_);
  // Room first, then the whole capsule at once: an abandoned send never leaves half a capsule.
  // The common case has room and skips the wait.
  if (pipe_->failed() || pipe_->pending_outbound() > kSendBuffer) {
    const bool room = co_await pipe_->wait_writable(kSendBuffer);
    if (!room) co_return err(unreachable());
  }
  pipe_->queue(write_buf_);
  // Counted only once the whole capsule is in the stream's send buffer.
  stats_.tx_bytes += write_buf_.size();
  co_return Result<void, TransportError>{};
}

}  // namespace veskar
