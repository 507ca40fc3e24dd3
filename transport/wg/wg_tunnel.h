// An open WireGuard tunnel: one connected UDP socket, the protocol engine for the relay, and the
// 250 ms timer that drives re-keys and keepalives while the core listens. Datagrams are read
// ahead in chunks whose data messages an open worker decrypts while the next are read; packets
// are framed into batches that a send worker seals and sends once the executor turn that framed
// them ends.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "core/transport.h"
#include "platform/net/udp_batch.h"
#include "transport/wg/engine.h"
#include "transport/wg/open_worker.h"
#include "transport/wg/send_worker.h"

namespace veskar {

class WgTunnel final : public Tunnel {
 public:
  static constexpr std::size_t kRxBufferSize = 2048;  // engine output, reused
  static constexpr auto kTimerPeriod = std::chrono::milliseconds(250);

  // `socket` is connected to the relay. `before_open` (tests) runs before each chunk is opened.
  WgTunnel(asio::ip::udp::socket socket, std::unique_ptr<wg::WgEngine> engine,
           std::function<void(const wg::OpenWorker::Chunk&)> before_open = {});
  ~WgTunnel() override;

  // The connect-time handshake: up to `attempts` forced initiations, each waiting `wait` for
  // the session. Ok(false) when none completed.
  asio::awaitable<Result<bool, TransportError>> handshake(int attempts,
                                                          std::chrono::milliseconds wait);

  std::string describe() const override;
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buffer) override;
  TunnelStats stats() const override;
  std::vector<AssignedAddress> assigned_addresses() const override { return {}; }
  std::optional<IpAddress> peer_addr() const override;

 private:
  // What handling one received datagram or one tick came to.
  struct Step {
    enum Kind { Continue, Packet, Failed } kind = Continue;
    std::size_t size = 0;
    TransportError error;
  };

  Step on_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer);
  Step on_tick();
  // The next received packet into `buffer`: Packet, Failed, or Continue when none is ready now
  // (nothing waiting, or the oldest chunk still being opened).
  Step pull(std::span<std::uint8_t> buffer);
  // The next packet of the opened chunks, in the order read; false when the oldest is not ready.
  bool next_opened(std::span<std::uint8_t> buffer, std::size_t& size);
  // Reads waiting datagrams into free chunks and hands them to the open worker; how many chunks
  // were read, or -1 when the socket failed.
  int read_ahead(Step& failure);
  // Sends scratch_[0, size) and any held packets the engine releases after it.
  bool send_reply(std::size_t size);
  bool send_now(std::span<const std::uint8_t> datagram);
  // Hands the batch being filled to the send worker; false when the socket failed.
  bool flush_queued();
  // The batch being filled, or null while every batch is in flight.
  wg::SendWorker::Batch* batch();
  // Flushes at the end of the current executor turn (once per turn).
  void schedule_flush();
  asio::awaitable<bool> send_waiting(std::span<const std::uint8_t> datagram);
  // Suspends until a datagram (when `socket`), the timer or an opened chunk may be ready; false
  // when the caller abandons it.
  asio::awaitable<bool> wait_readable_or_timer(bool socket = true);
  bool coin();

  asio::ip::udp::socket socket_;
  std::unique_ptr<wg::WgEngine> engine_;
  asio::steady_timer timer_;  // also cancelled when the oldest chunk is opened
  wg::Instant next_tick_;
  net::UdpRecvBatch rx_;
  bool flush_scheduled_ = false;
  std::shared_ptr<WgTunnel*> self_;  // posted handlers hold it weakly
  asio::steady_timer room_;          // cancelled when the worker frees a batch
  std::unique_ptr<wg::SendWorker> worker_;
  std::unique_ptr<wg::OpenWorker> opener_;
  wg::OpenWorker::Chunk* taking_ = nullptr;  // opened, its packets being handed on
  std::array<mmsghdr, wg::OpenWorker::kSlots> headers_{};
  std::array<iovec, wg::OpenWorker::kSlots> iovecs_{};
  wg::SendWorker::Batch* filling_ = nullptr;           // taken from the worker, not handed back yet
  std::array<std::uint8_t, kRxBufferSize> scratch_{};  // engine output: replies, plaintexts
  std::array<std::uint8_t, 18> source_{};              // relay address and port, for cookies
  std::size_t source_size_ = 0;
  std::optional<TransportError> pending_error_;  // a receive error met by try_recv
  std::uint32_t coin_state_;
  TunnelStats stats_;
};

}  // namespace veskar
