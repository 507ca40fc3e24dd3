// Session task and packet devices. The session serves one event at a time: a packet from the
// device goes to Tunnel::send (awaited alone), a packet from Tunnel::recv goes to the device.
// Packets already waiting are taken without suspending, a short burst from one side, then from
// the other (so an empty side is asked once per burst, not once per packet); only when neither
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

bool PacketQueue::try_push(Bytes& packet) {
  std::shared_ptr<Wakeup> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = std::move(packet);
    ++size_;
    if (size_ == 1) waiter = waiter_.lock();
  }
  if (waiter) waiter->notify();
  return true;
}

std::size_t PacketQueue::push_some(std::vector<Bytes>& packets) {
  std::shared_ptr<Wakeup> waiter;
  std::size_t pushed = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    const bool was_empty = size_ == 0;
    while (pushed < packets.size() && size_ < slots_.size()) {
      slots_[(head_ + size_) % slots_.size()] = std::move(packets[pushed]);
      ++size_;
      ++pushed;
    }
    if (was_empty && pushed > 0) waiter = waiter_.lock();
  }
  if (waiter) waiter->notify();
  return pushed;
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

bool PacketQueue::pop_some(std::vector<Bytes>& out, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (size_ == 0) return !closed_;
  for (std::size_t i = 0; i < limit && size_ > 0; ++i) {
    out.push_back(std::move(slots_[head_]));
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  return true;
}

void PacketQueue::set_waiter(std::weak_ptr<Wakeup> waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = std::move(waiter);
}

std::size_t PacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PacketSender::offer(std::vector<Bytes>& packets) {
  queue_->push_some(packets);
}

Result<std::optional<std::span<const std::uint8_t>>, std::string> TunDevice::try_read() {
  return fd_->try_read();
}

asio::awaitable<void> TunDevice::wait_readable() {
  return fd_->wait_readable();
}

asio::awaitable<void> TunDevice::write(std::span<const std::uint8_t> packet, PlatformHooks& hooks) {
  auto written = co_await fd_->write(packet);
  if (!written) hooks.log(LogLevel::debug, "device write failed: " + written.error());
}

Result<std::optional<std::span<const std::uint8_t>>, std::string> FlowDevice::try_read() {
  // One lock per handful of packets rather than per packet: the host's thread pushes meanwhile.
  constexpr std::size_t kTakeAtOnce = 64;
  if (taken_next_ == taken_.size()) {
    taken_.clear();
    taken_next_ = 0;
    if (!queue_->pop_some(taken_, kTakeAtOnce)) return err(std::string("broken pipe"));
    if (taken_.empty()) return std::optional<std::span<const std::uint8_t>>();
  }
  return std::optional<std::span<const std::uint8_t>>(
      std::span<const std::uint8_t>(taken_[taken_next_++]));
}

asio::awaitable<void> FlowDevice::write(std::span<const std::uint8_t> packet, PlatformHooks&) {
  const std::span<const std::uint8_t> one[1] = {packet};
  flow_->write_packets(one);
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
constexpr std::size_t kBurst = 32;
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
  co_return received;
}

// Hands a packet from the tunnel to the device, if any.
asio::awaitable<void> deliver(Device* device, std::span<const std::uint8_t> buffer,
                              std::size_t received, SessionCounters& counters,
                              PlatformHooks& hooks) {
  const std::size_t n = std::min(received, buffer.size());
  if (n == 0) co_return;
  counters.rx_bytes.fetch_add(n, std::memory_order_relaxed);
  counters.rx_packets.fetch_add(1, std::memory_order_relaxed);
  if (device != nullptr) co_await device->write(buffer.first(n), hooks);
}

}  // namespace

asio::awaitable<std::string> run_session(std::unique_ptr<Tunnel> tunnel,
                                         std::shared_ptr<DeviceSlot> slot,
                                         std::shared_ptr<PlatformHooks> hooks,
                                         std::shared_ptr<SessionCounters> counters,
                                         TaskHandle self) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  slot->add_waiter(wake);
  std::vector<std::uint8_t> buffer(kMaxPacketLength);  // once per session

  DeviceSlot::View view = slot->view();
  std::shared_ptr<Device> device = view.device;
  std::uint64_t seen = view.version;
  if (device) device->watch(wake);

  std::string reason;
  std::size_t sends_without_recv = 0;
  while (reason.empty()) {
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

    std::size_t sent = 0;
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

    std::size_t got = 0;
    while (got < kBurst) {
      auto n = tunnel->try_recv(buffer);
      if (!n) break;
      co_await deliver(device.get(), buffer, *n, *counters, *hooks);
      ++got;
    }
    if (got > 0) sends_without_recv = 0;
    // The device had more than a burst: go back to it unless recv is overdue for a round.
    if (sent == kBurst || got == kBurst) {
      sends_without_recv += sent;
      if (sends_without_recv < kSendsPerRecvRound) continue;
    }
    sends_without_recv = 0;
    auto received = co_await wait_for_event(*tunnel, buffer, *wake, device.get());
    if (!received) continue;  // something other than the tunnel woke us
    if (!*received) {
      reason = "tunnel recv: " + received->error().text();
      break;
    }
    co_await deliver(device.get(), buffer, received->value(), *counters, *hooks);
  }
  tunnel.reset();
  co_return reason;
}

}  // namespace veskar
