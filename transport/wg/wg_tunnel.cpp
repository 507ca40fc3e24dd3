// The WireGuard tunnel's receive and send loops over a non-blocking connected UDP socket.
#include "transport/wg/wg_tunnel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace veskar {
namespace {

using asio::experimental::as_tuple;
using udp = asio::ip::udp;

TransportError unreachable() {
  return {TransportError::Unreachable, {}};
}

}  // namespace

WgTunnel::WgTunnel(udp::socket socket, std::unique_ptr<wg::WgEngine> engine,
                   std::function<void(const wg::OpenWorker::Chunk&)> before_open)
    : socket_(std::move(socket)),
      engine_(std::move(engine)),
      timer_(socket_.get_executor()),
      next_tick_(wg::Clock::now()),
      self_(std::make_shared<WgTunnel*>(this)),
      room_(socket_.get_executor()),
      coin_state_(random_u32() | 1) {
  worker_ = std::make_unique<wg::SendWorker>(
      socket_.native_handle(),
      [weak = std::weak_ptr<WgTunnel*>(self_), ex = socket_.get_executor()] {
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) (*self)->room_.cancel();
        });
      });
  opener_ = std::make_unique<wg::OpenWorker>(
      [weak = std::weak_ptr<WgTunnel*>(self_), ex = socket_.get_executor()] {
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) (*self)->timer_.cancel();
        });
      },
      wg::OpenWorker::kThreads, std::move(before_open));
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    headers_[i].msg_hdr.msg_iov = &iovecs_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    const IpAddress address = from_asio(remote.address());
    const auto bytes = address.bytes();
    std::memcpy(source_.data(), bytes.data(), bytes.size());
    source_[bytes.size()] = static_cast<std::uint8_t>(remote.port() >> 8);
    source_[bytes.size() + 1] = static_cast<std::uint8_t>(remote.port());
    source_size_ = bytes.size() + 2;
  }
}

WgTunnel::~WgTunnel() {
  self_.reset();
  flush_queued();   // best effort: what the core handed over still leaves
  worker_.reset();  // before the socket closes
  opener_.reset();  // wipes the key copies of what was not taken in
}

asio::awaitable<bool> WgTunnel::wait_readable_or_timer(bool socket) {
  // Two plain operations in one group: no coroutine per wait, which matters because the core
  // starts and abandons a recv whenever it waits for the device.
  using asio::experimental::deferred;
  if (socket) {
    co_await asio::experimental::make_parallel_group(
        socket_.async_wait(udp::socket::wait_read, deferred), timer_.async_wait(deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  } else {
    co_await timer_.async_wait(as_tuple(asio::use_awaitable));
  }
  // False when abandoned: the caller must then end without a value, not even an error.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

bool WgTunnel::coin() {
  // xorshift32: the order of two ready events needs no cryptographic randomness.
  coin_state_ ^= coin_state_ << 13;
  coin_state_ ^= coin_state_ >> 17;
  coin_state_ ^= coin_state_ << 5;
  return coin_state_ & 1;
}

wg::SendWorker::Batch* WgTunnel::batch() {
  if (filling_ == nullptr) filling_ = worker_->take();
  return filling_;
}

bool WgTunnel::flush_queued() {
  if (filling_ != nullptr) worker_->submit(std::exchange(filling_, nullptr));
  return !worker_->failed();
}

void WgTunnel::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(socket_.get_executor(), [weak = std::weak_ptr<WgTunnel*>(self_)] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->flush_scheduled_ = false;
    (*self)->flush_queued();
  });
}

bool WgTunnel::send_now(std::span<const std::uint8_t> datagram) {
  // Behind what is queued, so the peer sees it in the engine's order. With every batch in
  // flight it is dropped, as a full socket buffer would drop it; the protocol recovers.
  auto* b = batch();
  if (b != nullptr && datagram.size() <= net::UdpSendBatch::kSlotSize) {
    const std::size_t i = b->datagrams.count();
    std::memcpy(b->datagrams.slot().data(), datagram.data(), datagram.size());
    b->later[i] = false;
    b->datagrams.commit(datagram.size());
  }
  return flush_queued();
}

asio::awaitable<bool> WgTunnel::send_waiting(std::span<const std::uint8_t> datagram) {
  if (!flush_queued()) co_return false;
  for (;;) {
    asio::error_code ec;
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (ec != asio::error::would_block) co_return !ec;
    auto [wait_ec] =
        co_await socket_.async_wait(udp::socket::wait_write, as_tuple(asio::use_awaitable));
    if (wait_ec) co_return false;
  }
}

bool WgTunnel::send_reply(std::size_t size) {
  if (!send_now(std::span(scratch_).first(size))) return false;
  for (;;) {
    auto held = engine_->next_held(scratch_, wg::Clock::now());
    if (held.action != wg::WgAction::WriteToNetwork) return true;
    if (!send_now(std::span(scratch_).first(held.size))) return false;
  }
}

asio::awaitable<Result<bool, TransportError>> WgTunnel::handshake(int attempts,
                                                                  std::chrono::milliseconds wait) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto start = wg::Clock::now();
    auto init = engine_->format_handshake_initiation(scratch_, true, start);
    if (init.action == wg::WgAction::WriteToNetwork &&
        !co_await send_waiting(std::span(scratch_).first(init.size))) {
      co_return err(unreachable());
    }
    const auto deadline = start + wait;
    while (!engine_->has_session()) {
      const auto next = rx_.next(socket_.native_handle());
      if (next.error == EAGAIN || next.error == EWOULDBLOCK) {
        if (wg::Clock::now() >= deadline) break;
        timer_.expires_at(deadline);
        if (!co_await wait_readable_or_timer()) {
          throw asio::system_error(asio::error::operation_aborted);
        }
        continue;
      }
      if (next.error != 0) co_return err(unreachable());
      // Anything but a reply to send (foreign datagrams, errors, early packets) is dropped.
      auto out = engine_->decapsulate(next.datagram, scratch_, wg::Clock::now(),
                                      std::span(source_).first(source_size_));
      if (out.action == wg::WgAction::WriteToNetwork && !send_reply(out.size)) {
        co_return err(unreachable());
      }
    }
    if (engine_->has_session()) co_return true;
  }
  co_return false;
}

WgTunnel::Step WgTunnel::on_datagram(std::span<const std::uint8_t> datagram,
                                     std::span<std::uint8_t> buffer) {
  stats_.rx_bytes += datagram.size();
  auto out = engine_->decapsulate(datagram, scratch_, wg::Clock::now(),
                                  std::span(source_).first(source_size_));
  switch (out.action) {
    case wg::WgAction::WriteToNetwork:
      if (!send_reply(out.size)) return {Step::Failed, 0, unreachable()};
      return {};
    case wg::WgAction::WriteToTunnel: {
      const std::size_t size = std::min(out.size, buffer.size());
      std::memcpy(buffer.data(), scratch_.data(), size);
      return {Step::Packet, size, {}};
    }
    case wg::WgAction::Done:
    case wg::WgAction::Error:
      break;
  }
  return {};
}

WgTunnel::Step WgTunnel::on_tick() {
  const auto now = wg::Clock::now();
  // A late tick is followed by the next one a full period later, never by a burst.
  next_tick_ = now + kTimerPeriod;
  auto out = engine_->update_timers(scratch_, now);
  switch (out.action) {
    case wg::WgAction::WriteToNetwork:
      if (!send_now(std::span(scratch_).first(out.size))) return {Step::Failed, 0, unreachable()};
      break;
    case wg::WgAction::Error:
      // Only a session the engine gave up renewing ends the tunnel; other timer errors pass.
      if (out.error == wg::WgError::ConnectionExpired) {
        return {Step::Failed, 0, {TransportError::HandshakeTimeout, {}}};
      }
      break;
    case wg::WgAction::Done:
    case wg::WgAction::WriteToTunnel:
      break;
  }
  return {};
}

bool WgTunnel::next_opened(std::span<std::uint8_t> buffer, std::size_t& size) {
  for (;;) {
    if (taking_ == nullptr) taking_ = opener_->front(false);
    if (taking_ == nullptr) return false;
    auto& chunk = *taking_;
    while (chunk.next < chunk.count) {
      const std::size_t i = chunk.next++;
      if (!chunk.prepared[i]) continue;
      const std::uint8_t* plain = chunk.bytes[i].data() + wg::kDataHeaderSize;
      std::optional<std::span<const std::uint8_t>> opened;
      if (chunk.opened[i]) opened = std::span(plain, *chunk.opened[i]);
      // Only here, in the order read, does an authentic message move the replay window.
      auto out = engine_->finish_open(chunk.pending[i], opened, wg::Clock::now());
      chunk.pending[i].key.wipe();
      chunk.prepared[i] = false;
      if (out.action == wg::WgAction::WriteToTunnel) {
        size = std::min(out.size, buffer.size());
        std::memcpy(buffer.data(), plain, size);
        return true;
      }
    }
    opener_->release(std::exchange(taking_, nullptr));
  }
}

int WgTunnel::read_ahead(Step& failure) {
  int chunks = 0;
  while (auto* chunk = opener_->take()) {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      iovecs_[i] = {chunk->bytes[i].data(), chunk->bytes[i].size()};
      headers_[i].msg_len = 0;
    }
    const int n = ::recvmmsg(socket_.native_handle(), headers_.data(), headers_.size(),
                             MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      const int error = errno;
      chunk->count = 0;
      opener_->submit(chunk);  // empty: straight back
      if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        failure = {Step::Failed, 0, unreachable()};
        return -1;
      }
      return chunks;
    }
    const auto now = wg::Clock::now();
    chunk->count = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < chunk->count; ++i) {
      chunk->sizes[i] = headers_[i].msg_len;
      chunk->prepared[i] = false;
      const std::span<const std::uint8_t> datagram(chunk->bytes[i].data(), chunk->sizes[i]);
      auto message = wg::parse_message(datagram);
      if (message) {
        if (const auto* data = std::get_if<wg::DataView>(&*message)) {
          stats_.rx_bytes += datagram.size();
          // Parsed once: the view points into the chunk, which the opening thread decrypts.
          chunk->views[i] = *data;
          chunk->prepared[i] =
              engine_->prepare_open(*data, now, chunk->pending[i]).action != wg::WgAction::Error;
          continue;
        }
      }
      // Handshake and cookie messages are answered at once (ahead of the data read before them,
      // which the engine still takes in under its session); anything else is counted, dropped.
      auto step = on_datagram(datagram, {});
      if (step.kind == Step::Failed) {
        opener_->submit(chunk);
        failure = std::move(step);
        return -1;
      }
    }
    opener_->submit(chunk);
    ++chunks;
  }
  return chunks;
}

WgTunnel::Step WgTunnel::pull(std::span<std::uint8_t> buffer) {
  // Datagrams the handshake read ahead come first.
  while (rx_.has_buffered()) {
    auto step = on_datagram(rx_.next(socket_.native_handle()).datagram, buffer);
    if (step.kind != Step::Continue) return step;
  }
  for (bool helped = false;;) {
    std::size_t size = 0;
    if (next_opened(buffer, size)) return {Step::Packet, size, {}};
    Step failure;
    const int read = read_ahead(failure);
    if (read < 0) return failure;
    if (read > 0) continue;
    // Nothing more to read: rather than wait for a thread to start on the oldest chunk, open it
    // here.
    if (helped) return {};
    taking_ = opener_->front(true);
    helped = true;
  }
}

asio::awaitable<Result<std::size_t, TransportError>> WgTunnel::recv(
    std::span<std::uint8_t> buffer) {
  if (pending_error_) {
    TransportError error = std::move(*pending_error_);
    pending_error_.reset();
    co_return err(std::move(error));
  }
  for (;;) {
    bool tick_due = wg::Clock::now() >= next_tick_;
    // With a datagram and a tick both ready, either may go first.
    if (tick_due && coin()) {
      tick_due = false;
      auto step = on_tick();
      if (step.kind == Step::Failed) co_return err(std::move(step.error));
    }
    auto step = pull(buffer);
    if (step.kind == Step::Packet) co_return step.size;
    if (step.kind == Step::Failed) co_return err(std::move(step.error));
    if (tick_due) {
      auto tick = on_tick();
      if (tick.kind == Step::Failed) co_return err(std::move(tick.error));
      continue;
    }
    // The only suspension point: abandoning recv here loses nothing. The session abandons recv
    // for every burst the device brings, so it ends with no packet rather than with an exception.
    // With every chunk out, only an opened one (or the timer) can bring more.
    timer_.expires_at(next_tick_);
    if (!co_await wait_readable_or_timer(opener_->in_flight() < wg::OpenWorker::kChunks)) {
      co_return std::size_t{0};
    }
  }
}

std::optional<std::size_t> WgTunnel::try_recv(std::span<std::uint8_t> buffer) {
  // A due tick sends the caller to recv(), so timers keep running under load.
  if (pending_error_ || wg::Clock::now() >= next_tick_) return std::nullopt;
  auto step = pull(buffer);
  if (step.kind == Step::Packet) return step.size;
  if (step.kind == Step::Failed) pending_error_ = std::move(step.error);
  return std::nullopt;
}

asio::awaitable<Result<void, TransportError>> WgTunnel::send(std::span<const std::uint8_t> packet) {
  // With every batch in flight (a full socket holds the worker) the sender waits for one.
  while (batch() == nullptr && !worker_->failed()) {
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(as_tuple(asio::use_awaitable));
  }
  if (worker_->failed()) co_return err(unreachable());
  auto& datagrams = filling_->datagrams;
  const std::size_t i = datagrams.count();
  auto out =
      engine_->encapsulate(packet, datagrams.slot(), wg::Clock::now(), &filling_->pending[i]);
  // Held until a session exists, or too large for any datagram we send: nothing goes out.
  if (out.action != wg::WgAction::WriteToNetwork) co_return Result<void, TransportError>{};
  stats_.tx_bytes += out.size;
  filling_->later[i] = true;
  datagrams.commit(out.size);
  // The core hands over packets back to back within one turn: they leave together after it.
  if (datagrams.full()) {
    if (!flush_queued()) co_return err(unreachable());
  } else {
    schedule_flush();
  }
  co_return Result<void, TransportError>{};
}

TunnelStats WgTunnel::stats() const {
  TunnelStats out = stats_;
  out.rtt_ms = engine_->rtt_ms();
  return out;
}

std::optional<IpAddress> WgTunnel::peer_addr() const {
  asio::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return from_asio(remote.address());
}

std::string WgTunnel::describe() const {
  const TunnelStats s = stats();
  std::string out = "WgTunnel { tx_bytes: " + std::to_string(s.tx_bytes) +
                    ", rx_bytes: " + std::to_string(s.rx_bytes) + ", rtt_ms: ";
  out += s.rtt_ms ? std::to_string(*s.rtt_ms) : "none";
  return out + " }";
}

}  // namespace veskar
