// Packets per second through the core's datapath: host packet flow -> session -> an echoing null
// tunnel -> session -> host packet flow, 1400-byte packets, and the allocations the core's worker
// thread makes per packet once warm; and upload alone into a tunnel that never has a packet.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/core_interface.h"
#include "core/datapath.h"
#include "core/wakeup.h"

namespace {

// ---- allocations made on the core's worker thread ----------------------------------------------

std::atomic<std::uint64_t> core_allocations{0};
thread_local bool counting_here = false;  // the single-thread benchmark counts its own thread

// Runs inside operator new, so it must not allocate with new itself. The name is compared once per
// thread, at its first allocation, and the answer kept in known (-1 not asked yet, 0 no, 1 yes); a
// thread must therefore carry its name before it first allocates. counting_here is tested first
// and can change at any time.
bool on_core_thread() {
  if (counting_here) return true;
  thread_local int known = -1;
  if (known < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    known = std::strcmp(name, "veskar-core") == 0 ? 1 : 0;
  }
  return known == 1;
}

}  // namespace

// Replaces the global operator for the whole program, the benchmark library included, so the
// thread test decides what counts. A zero size becomes 1 because malloc(0) may return null, which
// here would be taken for exhausted memory.
void* operator new(std::size_t size) {
  if (on_core_thread()) core_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Has to be replaced along with operator new, as the memory comes from malloc; the sized form
// below does the same.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace veskar {
namespace {

constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kBatch = 128;     // packets per send_packets call
constexpr std::size_t kInFlight = 512;  // stays below the 1024-packet queue

// Hands every packet it is sent straight back to recv; never allocates once its ring is warm.
class EchoTunnel final : public Tunnel {
 public:
  // Reserving each slot up front lets send() copy packets of up to kPacketSize into the ring
  // without allocating, which keeps the tunnel out of the allocation counts.
  explicit EchoTunnel(asio::any_io_executor ex) : wake_(std::make_shared<Wakeup>(ex)) {
    for (auto& slot : ring_) slot.reserve(kPacketSize);
  }
  std::string describe() const override { return "EchoTunnel"; }
  asio::awaitable<Result<void, TransportError>> send(
      std::span<const std::uint8_t> packet) override {
    // With all 64 slots taken the packet is dropped, yet send still reports success. The ring has
    // no lock, so send and both receive calls must run on one thread.
    if (size_ < ring_.size()) {
      // The write position follows from head and size: with head_ 62 and size_ 5 it is 67 % 64,
      // slot 3.
      ring_[(head_ + size_) % ring_.size()].assign(packet.begin(), packet.end());
      ++size_;
      wake_->notify();
    }
    co_return Result<void, TransportError>();
  }
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override {
    // Looks in the ring before waiting, and again after each wake-up, because try_recv may have
    // taken the packet in the meantime. A wait that ends without a notification leaves by
    // exception.
    for (;;) {
      if (auto n = try_recv(buffer)) co_return *n;
      const bool notified = co_await wake_->wait();
      if (!notified) throw_cancelled();
    }
  }
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buffer) override {
    if (size_ == 0) return std::nullopt;
    // Copied out, not moved, so the slot keeps its reserved memory for the next packet. A buffer
    // smaller than the packet gets only the part that fits.
    const Bytes& packet = ring_[head_];
    std::size_t n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return n;
  }
  TunnelStats stats() const override { return {}; }
  std::vector<AssignedAddress> assigned_addresses() const override { return {}; }
  std::optional<IpAddress> peer_addr() const override { return std::nullopt; }

 private:
  std::array<Bytes, 64> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::shared_ptr<Wakeup> wake_;
};

// Swallows every packet it is sent; its recv waits until abandoned, as a real tunnel's does
// while nothing comes back.
class SinkTunnel final : public Tunnel {
 public:
  explicit SinkTunnel(asio::any_io_executor ex) : wake_(std::make_shared<Wakeup>(ex)) {}
  std::string describe() const override { return "SinkTunnel"; }
  asio::awaitable<Result<void, TransportError>> send(
      std::span<const std::uint8_t> packet) override {
    sent += packet.empty() ? 0 : 1;
    co_return Result<void, TransportError>();
  }
  // Nothing calls notify() on this Wakeup, so the coroutine stays suspended until its wait reports
  // false, and it never returns a size.
  asio::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t>) override {
    for (;;) {
      const bool notified = co_await wake_->wait();
      if (!notified) throw_cancelled();
    }
  }
  TunnelStats stats() const override { return {}; }
  std::vector<AssignedAddress> assigned_addresses() const override { return {}; }
  std::optional<IpAddress> peer_addr() const override { return std::nullopt; }
  std::uint64_t sent = 0;

 private:
  std::shared_ptr<Wakeup> wake_;
};

// Reports the wg kind, the one the relay in BM_DatapathFlowEcho asks for. connect ignores endpoint
// and credential, so no network is touched, and builds the tunnel on the executor of the coroutine
// that called it.
class EchoTransport final : public Transport {
 public:
  std::string describe() const override { return "EchoTransport"; }
  TransportKind kind() const override { return TransportKind::wg; }
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint&, const TransportCredential&) override {
    co_return std::make_unique<EchoTunnel>(co_await asio::this_coro::executor);
  }
};

// Stands at both ends of the measured path: it tells the benchmark when the core is connected and
// counts the packets that come out. The packets are counted without being read, so the host side
// adds next to no cost.
class Host final : public PlatformHooks, public PacketFlow {
 public:
  void set_network_settings(std::optional<NetworkSettings>) override {}
  void state_changed(CoreState state, bool) override {
    std::lock_guard lock(mutex_);
    connected_ = state.state == CoreState::Case::connected;
    changed_.notify_all();
  }
  bool protect_socket(int) override { return true; }
  void log(LogLevel, std::string) override {}
  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    delivered.fetch_add(packets.size(), std::memory_order_release);
  }
  // The flag is checked under the lock before sleeping, so a connection made before this call
  // isn't missed.
  void wait_connected() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return connected_; });
  }
  std::atomic<std::uint64_t> delivered{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
};

void BM_DatapathFlowEcho(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  CoreOptions options;
  // Swaps in the echo transport, so the relay address set below is never dialled.
  options.transports = [](const SocketHook&, const ResolverHook&) {
    return std::vector<std::shared_ptr<Transport>>{std::make_shared<EchoTransport>()};
  };
  auto core = CoreController::create(host, false, std::move(options));
  core->set_relays(
      {RelayConfig{"r", {RelayEndpoint{CoreTransport::wg, "192.0.2.1", 51820, {}, {}, {}}}}});
  core->set_wg_device(WgDevice{WgPrivateKey("a2V5"), {"10.64.0.2/32"}, {}, {}, 1280});
  core->connect("r");
  host->wait_connected();
  core->attach_packet_flow(host);

  std::uint64_t sent = 0;
  // Sends whole batches, so a count that isn't a multiple of kBatch is rounded up; both callers
  // pass multiples. It returns only once everything sent has come back, so each call starts and
  // ends with nothing in flight.
  auto pump = [&](std::size_t packets) {
    const std::uint64_t target = sent + packets;
    while (sent < target) {
      // Another batch goes out only when at most 512 - 128 = 384 packets are outstanding, which
      // caps them at 512. The subtraction is unsigned but can't wrap, since this thread has
      // already added to sent whatever the host can have received.
      while (sent - host->delivered.load(std::memory_order_acquire) > kInFlight - kBatch) {
        std::this_thread::yield();
      }
      // Built on the benchmark's own thread, so these allocations take time but don't enter the
      // core's count.
      std::vector<Bytes> batch(kBatch, Bytes(kPacketSize, 0x45));
      core->send_packets(std::move(batch));
      sent += kBatch;
    }
    while (host->delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  };
  pump(64 * kBatch);  // warm the recycled frames and buffers

  // Read after the warm-up has fully drained, so connecting and first-use allocations stay out of
  // the per-packet figure.
  const std::uint64_t allocations_before = core_allocations.load();
  const std::uint64_t sent_before = sent;
  for (auto _ : state) pump(kBatch * 8);
  const std::uint64_t packets = sent - sent_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacketSize));
  state.counters["core_allocs_per_packet"] =
      static_cast<double>(core_allocations.load() - allocations_before) /
      static_cast<double>(packets);
  // Compared with the total since the start, warm-up included, because the session's counter was
  // running then too.
  if (core->session_stats().rx_packets != sent) state.SkipWithError("packets lost");
}
// The work is done on the core's thread while this one mostly yields, so rates must come from wall
// time and not from this thread's CPU time.
BENCHMARK(BM_DatapathFlowEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

// The session alone on this thread: a full flow queue is pumped through the echo tunnel and back
// to the flow, with no other thread involved. Host packets are made outside the timed part.
void BM_DatapathSessionOneThread(benchmark::State& state) {
  asio::io_context io(1);
  auto host = std::make_shared<Host>();
  auto queue = std::make_shared<PacketQueue>();
  auto slot = std::make_shared<DeviceSlot>();
  auto counters = std::make_shared<SessionCounters>();
  (void)slot->publish(std::make_shared<FlowDevice>(host, queue));
  // Only queues the session; it makes progress solely when this thread runs io, which keeps all
  // the work on one thread.
  asio::co_spawn(
      io,
      run_session(std::make_unique<EchoTunnel>(io.get_executor()), slot, host, counters, nullptr),
      asio::detached);

  std::uint64_t target = 0;
  std::uint64_t counted_packets = 0;
  const std::uint64_t allocations_before = core_allocations.load();
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The results of try_push are ignored, so target is right only if the queue is empty here. The
    // previous round ensures that by running until all its packets were delivered.
    for (std::size_t i = 0; i < kFlowQueueCapacity; ++i) {
      Bytes packet(kPacketSize, 0x45);
      queue->try_push(packet);
    }
    target += kFlowQueueCapacity;
    // The first four rounds fill buffers and aren't counted; round 5 is the first whose
    // allocations count. They still count towards the throughput.
    const bool warm = ++round > 4;
    state.ResumeTiming();
    // Switched on only around the pumping loop, so making the host packets stays out of the count.
    counting_here = warm;
    while (host->delivered.load(std::memory_order_relaxed) < target) io.run_one();
    counting_here = false;
    if (warm) counted_packets += kFlowQueueCapacity;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
  state.SetBytesProcessed(static_cast<std::int64_t>(target * kPacketSize));
  // The library may call this function with few iterations while it looks for a suitable number;
  // with four or fewer no packet was counted, and the guard avoids dividing by zero.
  state.counters["allocs_per_packet"] =
      counted_packets == 0 ? 0.0
                           : static_cast<double>(core_allocations.load() - allocations_before) /
                                 static_cast<double>(counted_packets);
  // io.run() returns once no work is left, so this relies on the closed slot ending the session.
  // Its coroutine then finishes while io and the locals still exist.
  slot->close();
  io.run();
}
BENCHMARK(BM_DatapathSessionOneThread)->Unit(benchmark::kMillisecond);

// Upload alone on this thread: a full flow queue is pumped into a tunnel that sends nothing back,
// so every packet finds the tunnel with nothing to receive.
void BM_DatapathUploadOneThread(benchmark::State& state) {
  asio::io_context io(1);
  auto host = std::make_shared<Host>();
  auto queue = std::make_shared<PacketQueue>();
  auto slot = std::make_shared<DeviceSlot>();
  auto counters = std::make_shared<SessionCounters>();
  (void)slot->publish(std::make_shared<FlowDevice>(host, queue));
  auto tunnel = std::make_unique<SinkTunnel>(io.get_executor());
  // Taken before the tunnel is moved into the session, which owns it from then on; the reference
  // may be used only while the session is alive, so the last read comes before the slot is closed.
  SinkTunnel& sink = *tunnel;
  asio::co_spawn(io, run_session(std::move(tunnel), slot, host, counters, nullptr), asio::detached);

  std::uint64_t target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kFlowQueueCapacity; ++i) {
      Bytes packet(kPacketSize, 0x45);
      queue->try_push(packet);
    }
    target += kFlowQueueCapacity;
    state.ResumeTiming();
    while (sink.sent < target) io.run_one();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
  state.SetBytesProcessed(static_cast<std::int64_t>(target * kPacketSize));
  // The loop above trusts the sink's count; this checks that the session's own counter agrees with
  // what was pushed.
  if (counters->tx_packets.load() != target) state.SkipWithError("packets lost");
  slot->close();
  io.run();
}
BENCHMARK(BM_DatapathUploadOneThread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veskar

BENCHMARK_MAIN();
