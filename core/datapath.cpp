// Session task and packet devices. The session serves one event at a time: a packet from the
// device goes to Tunnel::send (awaited alone); packets from the tunnel gather in a burst that
// reaches the device in one write, so that the device can merge runs of one flow. Packets
// already waiting are taken without suspending, a burst from one side, then from the other
// (so an empty side is asked once per burst, not once per packet); only when neither
// has one does it race recv against the device and the slot, and every branch's result is kept,
// so an abandoned recv that still produced a packet is delivered. An abandoned recv ends by
// throwing, so under upload the race is the costly part: it is skipped while the device still
// has packets, but not for long (see kSendsPerRecvRound).
#include "core/datapath.h"

#include <asio/experimental/parallel_group.hpp>
#include <utility>

namespace veskar {

void SessionCounters::reset() {
  tx_bytes.store(0, std::memory_order_relaxed);
  rx_bytes.store(0, std::memory_order_relaxed);
  tx_packets.store(0, std::memory_order_relaxed);
  rx_packets.store(0, std::memory_order_relaxed);
}

SessionStats SessionCounters::snapshot() const {
  return {tx_bytes.load(std::memory_order_relaxed), rx_bytes.load(std::memory_order_relaxed),
          tx_packets.load(std::memory_order_relaxed), rx_packets.load(std::memory_order_relaxed)};
}

std::size_t PacketQueue::push(PooledBurst burst) {
  if (!burst || burst->empty()) return 0;
  std::shared_ptr<Wakeup> waiter;
  std::size_t pushed = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    pushed = std::min(burst->size(), kFlowQueueCapacity - packets_);
    if (pushed == 0) return 0;
    burst->truncate(pushed);
    if (packets_ == 0) waiter = waiter_.lock();
    packets_ += pushed;
    bursts_.push_back(std::move(burst));
  }
  if (waiter) waiter->notify();
  return pushed;
}

std::size_t PacketQueue::push_locked(std::span<const std::span<const std::uint8_t>> copies) {
  std::size_t pushed = 0;
  for (const auto packet : copies) {
    if (packets_ == kFlowQueueCapacity) break;
    // Small offers share the newest burst while it has room.
    if (bursts_.empty() || !bursts_.back()->append(packet)) {
      auto burst = pool_->take();
      if (!burst->append(packet)) break;  // larger than any packet can be
      bursts_.push_back(std::move(burst));
    }
    ++packets_;
    ++pushed;
  }
  return pushed;
}

std::size_t PacketQueue::push_copies(const std::vector<Bytes>& packets) {
  std::shared_ptr<Wakeup> waiter;
  std::size_t pushed = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    const bool was_empty = packets_ == 0;
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    pushed = push_locked(views);
    if (was_empty && pushed > 0) waiter = waiter_.lock();
  }
  if (waiter) waiter->notify();
  return pushed;
}

bool PacketQueue::try_push(const Bytes& packet) {
  return push_copies({packet}) == 1;
}

void PacketQueue::close() {
  std::shared_ptr<Wakeup> waiter;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiter = waiter_.lock();
  }
  if (waiter) waiter->notify();
}

PooledBurst PacketQueue::pop(bool& ended) {
  std::lock_guard lock(mutex_);
  ended = false;
  if (bursts_.empty()) {
    ended = closed_;
    return {};
  }
  PooledBurst burst = std::move(bursts_.front());
  bursts_.pop_front();
  packets_ -= burst->size();
  return burst;
}

void PacketQueue::set_waiter(std::weak_ptr<Wakeup> waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = std::move(waiter);
}

std::size_t PacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<std::optional<std::span<const std::uint8_t>>, std::string> TunDevice::try_read() {
  return fd_->try_read();
}

asio::awaitable<void> TunDevice::wait_readable() {
  return fd_->wait_readable();
}

asio::awaitable<void> TunDevice::write(std::span<const std::span<const std::uint8_t>> packets,
                                       PlatformHooks& hooks) {
  for (const auto packet : packets) {
    auto written = co_await fd_->write(packet);
    if (!written) hooks.log(LogLevel::debug, "device write failed: " + written.error());
  }
}

Result<std::optional<std::span<const std::uint8_t>>, std::string> FlowDevice::try_read() {
  if (!taken_ || next_ == taken_->size()) {
    // The burst just sent goes back to its pool.
    taken_.reset();
    next_ = 0;
    bool ended = false;
    taken_ = queue_->pop(ended);
    if (ended) return err(std::string("broken pipe"));
    if (!taken_) return std::optional<std::span<const std::uint8_t>>();
  }
  return std::optional<std::span<const std::uint8_t>>((*taken_)[next_++]);
}

asio::awaitable<void> FlowDevice::write(std::span<const std::span<const std::uint8_t>> packets,
                                        PlatformHooks&) {
  flow_->write_packets(packets);
  co_return;
}

std::shared_ptr<Device> DeviceSlot::publish(std::shared_ptr<Device> device) {
  std::lock_guard lock(mutex_);
  std::swap(device_, device);
  notify_locked();
  return device;
}

void DeviceSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  notify_locked();
}

void DeviceSlot::notify_locked() {
  version_.fetch_add(1, std::memory_order_acq_rel);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (auto w = it->lock()) {
      w->notify();  // never blocks and never calls back
      ++it;
    } else {
      it = waiters_.erase(it);
    }
  }
}

DeviceSlot::View DeviceSlot::view() const {
  std::lock_guard lock(mutex_);
  return {device_, version_.load(std::memory_order_acquire), closed_};
}

void DeviceSlot::add_waiter(std::weak_ptr<Wakeup> waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(std::move(waiter));
}

namespace {

// Packets taken from one side before the other side is looked at.
constexpr std::size_t kBurst = 64;
// Device packets sent back to back, while try_recv has nothing, before recv gets a round anyway:
// a tunnel may need recv for more than packets (timers, failures try_recv leaves to it).
constexpr std::size_t kSendsPerRecvRound = 128;

using RecvResult = Result<std::size_t, TransportError>;

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<RecvResult>> recv_once(Tunnel& tunnel,
                                                     std::span<std::uint8_t> buffer) {
  co_return co_await tunnel.recv(buffer);
}

asio::awaitable<bool> ready_now() {
  co_return true;
}

// Races recv against the device and slot wakeups. Returns recv's result when it produced one,
// whether it won or finished while the others were being cancelled.
asio::awaitable<std::optional<RecvResult>> wait_for_event(Tunnel& tunnel,
                                                          std::span<std::uint8_t> buffer,
                                                          Wakeup& wake, Device* device) {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto recv_op = [&](auto token) { return asio::co_spawn(ex, recv_once(tunnel, buffer), token); };
  // A flow device with packets waiting sends no wakeup: recv gets one round, then the device.
  const bool pending = device != nullptr && device->has_pending();
  auto wake_op = [&](auto token) {
    return asio::co_spawn(ex, pending ? ready_now() : wake.wait(), token);
  };

  std::exception_ptr recv_error;
  std::optional<RecvResult> received;
  std::size_t first = 0;
  if (device != nullptr && device->waits_for_readiness()) {
    auto ready_op = [&](auto token) { return asio::co_spawn(ex, device->wait_readable(), token); };
    auto [order, e0, r0, e1, r1, e2] = co_await make_parallel_group(recv_op, wake_op, ready_op)
                                           .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e1, (void)r1, (void)e2;
    first = order[0], recv_error = e0, received = std::move(r0);
  } else {
    auto [order, e0, r0, e1, r1] = co_await make_parallel_group(recv_op, wake_op)
                                       .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e1, (void)r1;
    first = order[0], recv_error = e0, received = std::move(r0);
  }
  if (recv_error) {
    // An exception out of a recv that was not cancelled is the tunnel's failure.
    if (first == 0) {
      try {
        std::rethrow_exception(recv_error);
      } catch (const std::exception& e) {
        co_return RecvResult(err(TransportError::io(e.what())));
      }
    }
    co_return std::nullopt;
  }
  // An abandoned recv may also end with no packet instead of throwing.
  if (first != 0 && received && *received && **received == 0) co_return std::nullopt;
  co_return received;
}

// Bytes of the session's inbound burst: packets from the tunnel gather there and reach the
// device together, so that it can merge runs of one flow.
constexpr std::size_t kInboundBytes = kBurstBytes;

// Packets from the tunnel on their way to the device: received straight into the burst, written
// to the device a burst at a time.
class Inbound {
 public:
  Inbound() : burst_(kInboundBytes) {}
  // Where the next packet is received; room for the largest packet once flushed.
  std::span<std::uint8_t> space() { return burst_.prepare(kMaxPacketLength); }
  bool full() const { return burst_.room() < kMaxPacketLength; }
  // A packet of `received` bytes landed in space(): counted, and kept for the device if any.
  void take(std::size_t received, bool device, SessionCounters& counters) {
    const std::size_t n = std::min(received, kMaxPacketLength);
    if (n == 0) return;
    counters.rx_bytes.fetch_add(n, std::memory_order_relaxed);
    counters.rx_packets.fetch_add(1, std::memory_order_relaxed);
    if (device) burst_.commit(n);
  }
  asio::awaitable<void> flush(Device* device, PlatformHooks& hooks) {
    if (burst_.empty()) co_return;
    views_.clear();
    for (std::size_t i = 0; i < burst_.size(); ++i) views_.push_back(burst_[i]);
    if (device != nullptr) co_await device->write(views_, hooks);
    burst_.clear();
  }

 private:
  PacketBurst burst_;
  std::vector<std::span<const std::uint8_t>> views_;
};

}  // namespace

asio::awaitable<std::string> run_session(std::unique_ptr<Tunnel> tunnel,
                                         std::shared_ptr<DeviceSlot> slot,
                                         std::shared_ptr<PlatformHooks> hooks,
                                         std::shared_ptr<SessionCounters> counters,
                                         TaskHandle self) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  slot->add_waiter(wake);
  Inbound inbound;  // once per session

  DeviceSlot::View view = slot->view();
  std::shared_ptr<Device> device = view.device;
  std::uint64_t seen = view.version;
  if (device) device->watch(wake);

  std::string reason;
  std::size_t sends_without_recv = 0;
  // A packet recv just produced waits in `inbound`: its burst is gathered and written first.
  bool received_one = false;
  while (reason.empty()) {
    std::size_t sent = 0;
    if (!received_one) {
      if (self && self->aborted()) break;
      if (slot->version() != seen) {
        view = slot->view();
        if (view.closed) {
          reason = "controller dropped";
          break;
        }
        device = std::move(view.device);
        seen = view.version;
        if (device) device->watch(wake);
      }

      while (device && sent < kBurst) {
        auto read = device->try_read();
        if (!read) {
          hooks->log(LogLevel::warn, "device read failed, detaching: " + read.error());
          device.reset();
          break;
        }
        if (!read.value()) break;
        std::span<const std::uint8_t> packet = *read.value();
        auto sent_one = co_await tunnel->send(packet);
        if (!sent_one) {
          reason = "tunnel send: " + sent_one.error().text();
          break;
        }
        counters->tx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
        counters->tx_packets.fetch_add(1, std::memory_order_relaxed);
        ++sent;
      }
      if (!reason.empty()) break;
    }
    received_one = false;

    std::size_t got = 0;
    while (got < kBurst) {
      if (inbound.full()) co_await inbound.flush(device.get(), *hooks);
      auto n = tunnel->try_recv(inbound.space());
      if (!n) break;
      inbound.take(*n, device != nullptr, *counters);
      ++got;
    }
    co_await inbound.flush(device.get(), *hooks);
    if (got > 0) sends_without_recv = 0;
    // The device had more than a burst: go back to it unless recv is overdue for a round.
    if (sent == kBurst || got == kBurst) {
      sends_without_recv += sent;
      if (sends_without_recv < kSendsPerRecvRound) continue;
    }
    sends_without_recv = 0;
    auto received = co_await wait_for_event(*tunnel, inbound.space(), *wake, device.get());
    if (!received) continue;  // something other than the tunnel woke us
    if (!*received) {
      reason = "tunnel recv: " + received->error().text();
      break;
    }
    inbound.take(received->value(), device != nullptr, *counters);
    received_one = true;
  }
  tunnel.reset();
  co_return reason;
}

}  // namespace veskar
