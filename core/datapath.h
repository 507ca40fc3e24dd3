// The packet datapath: the devices the host attaches (descriptor or packet flow), the slot that
// publishes the current one, the flow's bounded queue, the session counters, and the session
// task that pumps packets between the current device and a tunnel.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_interface.h"
#include "core/runtime.h"
#include "core/transport.h"
#include "core/tun_fd.h"
#include "core/wakeup.h"
#include "platform/packet_burst.h"

namespace veskar {

// Capacity of the queue from the host's packet flow towards the tunnel.
constexpr std::size_t kFlowQueueCapacity = 1024;

struct SessionCounters {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_packets{0};
  std::atomic<std::uint64_t> rx_packets{0};

  void reset();
  SessionStats snapshot() const;
};

// Bounded FIFO of host packets, held in pooled bursts. The host pushes without waiting; the
// session takes a burst at a time. Once closed (no sending side left), packets already queued are
// still delivered, then reads fail. The capacity counts packets.
class PacketQueue {
 public:
  PacketQueue() = default;
  // Queues the packets of `burst` in order until one does not fit; that one and every one after
  // it are dropped. Returns how many went in.
  std::size_t push(PooledBurst burst);
  // The same for copies of `packets` (each packet left in place).
  std::size_t push_copies(const std::vector<Bytes>& packets);
  // One copy; false when it does not fit or the queue is closed.
  bool try_push(const Bytes& packet);
  void close();
  // The oldest burst, or nothing waiting; `ended` tells a closed and empty queue apart.
  PooledBurst pop(bool& ended);
  // The session's wakeup, notified when a packet arrives in an empty queue or the queue closes.
  void set_waiter(std::weak_ptr<Wakeup> waiter);
  std::size_t size() const;
  bool closed() const;

 private:
  std::size_t push_locked(std::span<const std::span<const std::uint8_t>> copies);
  mutable std::mutex mutex_;
  std::deque<PooledBurst> bursts_;
  std::size_t packets_ = 0;
  bool closed_ = false;
  std::weak_ptr<Wakeup> waiter_;
  // Bursts for the copies; the host's own bursts come back to their pools.
  std::shared_ptr<PacketPool> pool_ = PacketPool::make(kBurstBytes, 4);
};

// The controller's sending side of a flow queue; the queue closes when the last one goes.
class PacketSender {
 public:
  explicit PacketSender(std::shared_ptr<PacketQueue> queue) : queue_(std::move(queue)) {}
  ~PacketSender() { queue_->close(); }
  PacketSender(const PacketSender&) = delete;
  PacketSender& operator=(const PacketSender&) = delete;
  // Offers packets in order; the first that does not fit is dropped with all after it.
  void offer(const std::vector<Bytes>& packets) { queue_->push_copies(packets); }
  void offer(PooledBurst packets) { queue_->push(std::move(packets)); }

 private:
  std::shared_ptr<PacketQueue> queue_;
};

// The packet device the host attached.
class Device {
 public:
  virtual ~Device() = default;
  // Called when a session adopts the device.
  virtual void watch(const std::shared_ptr<Wakeup>& waiter) { (void)waiter; }
  // A packet now, nothing, or a failure text (the device is then dropped by the session). The
  // packet stays valid until the next call.
  virtual Result<std::optional<std::span<const std::uint8_t>>, std::string> try_read() = 0;
  // True when a packet (or the end) is waiting without a wakeup having been sent for it.
  virtual bool has_pending() const { return false; }
  // Descriptor devices wait for readiness; flow devices are woken through watch().
  virtual bool waits_for_readiness() const { return false; }
  virtual asio::awaitable<void> wait_readable() { co_return; }
  // Delivers packets from the tunnel to the host, in order.
  virtual asio::awaitable<void> write(std::span<const std::span<const std::uint8_t>> packets,
                                      PlatformHooks& hooks) = 0;
};

class TunDevice final : public Device {
 public:
  explicit TunDevice(std::unique_ptr<TunFd> fd) : fd_(std::move(fd)) {}
  Result<std::optional<std::span<const std::uint8_t>>, std::string> try_read() override;
  bool waits_for_readiness() const override { return true; }
  asio::awaitable<void> wait_readable() override;
  asio::awaitable<void> write(std::span<const std::span<const std::uint8_t>> packets,
                              PlatformHooks& hooks) override;

 private:
  std::unique_ptr<TunFd> fd_;
};

class FlowDevice final : public Device {
 public:
  FlowDevice(std::shared_ptr<PacketFlow> flow, std::shared_ptr<PacketQueue> queue)
      : flow_(std::move(flow)), queue_(std::move(queue)) {}
  void watch(const std::shared_ptr<Wakeup>& waiter) override { queue_->set_waiter(waiter); }
  bool has_pending() const override {
    return (taken_ && next_ < taken_->size()) || queue_->size() > 0 || queue_->closed();
  }
  Result<std::optional<std::span<const std::uint8_t>>, std::string> try_read() override;
  asio::awaitable<void> write(std::span<const std::span<const std::uint8_t>> packets,
                              PlatformHooks& hooks) override;

 private:
  std::shared_ptr<PacketFlow> flow_;
  std::shared_ptr<PacketQueue> queue_;
  // The burst being sent, handed out packet by packet (the last one handed out stays valid until
  // the next try_read); it goes back to its pool once sent.
  PooledBurst taken_;
  std::size_t next_ = 0;
};

// The controller's current device; readers see the latest value and are woken on changes.
class DeviceSlot {
 public:
  struct View {
    std::shared_ptr<Device> device;
    std::uint64_t version = 0;
    bool closed = false;
  };
  // Returns the previous device so the caller can release it outside its locks.
  std::shared_ptr<Device> publish(std::shared_ptr<Device> device);
  // The publisher is gone (the controller was destroyed).
  void close();
  View view() const;
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void add_waiter(std::weak_ptr<Wakeup> waiter);

 private:
  void notify_locked();
  mutable std::mutex mutex_;
  std::shared_ptr<Device> device_;
  std::atomic<std::uint64_t> version_{0};
  bool closed_ = false;
  std::vector<std::weak_ptr<Wakeup>> waiters_;
};

// Pumps packets until the tunnel fails, the slot closes or the task is aborted; returns the end
// reason ("tunnel send: ...", "tunnel recv: ...", "controller dropped"). The tunnel is destroyed
// before it returns.
asio::awaitable<std::string> run_session(std::unique_ptr<Tunnel> tunnel,
                                         std::shared_ptr<DeviceSlot> slot,
                                         std::shared_ptr<PlatformHooks> hooks,
                                         std::shared_ptr<SessionCounters> counters,
                                         TaskHandle self);

}  // namespace veskar
