// Packet flow over a TUN descriptor: one reader thread, woken by the device, or by an eventfd when
// the flow closes or a burst it read ahead was taken while it waited for room; and one writer.
#include "platform/net/tun_packet_flow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/tun_splitter.h"
#include "platform/net/tun_writer.h"
#include "platform/net/vnet_header.h"
#include "platform/unique_fd.h"

namespace veskar::net {

namespace {
constexpr std::size_t kMaxPacket = 65535;  // largest IP packet the device carries
}  // namespace

struct TunPacketFlow::State {
  std::shared_ptr<TunDevice> device;
  std::shared_ptr<PacketPool> pool = PacketPool::make();
  UniqueFd wake;  // eventfd
  std::mutex mutex;
  std::function<void(PacketBatch)> handler;
  std::deque<PooledBurst> ready;  // read ahead, oldest first
  bool reader_blocked = false;    // ready is full: the reader waits for a poke
  bool closing = false;
  std::thread reader;

  // The reader's own: one read's bytes, kept when its packets did not fit the burst.
  std::vector<std::uint8_t> read_buffer;
  std::size_t carried = 0;

  // Takes writes from any thread.
  std::unique_ptr<TunWriter> writer;

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Adds the read in read_buffer to `burst`; false (the read kept) when it does not fit.
  bool add_read(std::size_t n, PacketBurst& burst) {
    const std::span<const std::uint8_t> read(read_buffer.data(), n);
    if (!device->vnet_header()) return burst.append(read);
    const std::size_t needed = tun_splitter::bytes_needed(read);
    if (needed == 0) return true;  // malformed: dropped
    if (needed > burst.room()) return false;
    tun_splitter::split(read, burst);
    return true;
  }

  // Reads until the device is empty or the burst is full.
  PooledBurst read_round() {
    PooledBurst burst = pool->take();
    if (carried > 0) {
      add_read(carried, *burst);  // a fresh burst holds any read
      carried = 0;
    }
    for (std::size_t reads = 0; reads < kReadsPerBurst; ++reads) {
      ssize_t n = ::read(device->fd(), read_buffer.data(), read_buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or the device went away: the next poll tells
      }
      if (!add_read(static_cast<std::size_t>(n), *burst)) {
        carried = static_cast<std::size_t>(n);
        break;
      }
    }
    return burst;
  }

  void run() {
    read_buffer.resize((device->vnet_header() ? kVnetHeaderSize : 0) + kMaxPacket);
    for (;;) {
      bool room;
      {
        std::lock_guard lock(mutex);
        if (closing) return;
        room = ready.size() < kReadAhead;
        reader_blocked = !room;
      }
      std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0},
                                pollfd{device->fd(), static_cast<short>(room ? POLLIN : 0), 0}};
      // A read carried over is waiting already.
      if (::poll(fds.data(), fds.size(), room && carried > 0 ? 0 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      // A device in error would wake the loop forever: the flow ends, as after a close.
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!room || (!(fds[1].revents & POLLIN) && carried == 0)) continue;
      PooledBurst burst = read_round();
      if (burst->empty()) continue;
      std::function<void(PacketBatch)> run_handler;
      {
        std::lock_guard lock(mutex);
        if (closing) return;
        if (handler && ready.empty()) {
          run_handler = std::move(handler);
          handler = nullptr;
        } else {
          ready.push_back(std::move(burst));
        }
      }
      if (run_handler) run_handler(PacketBatch{std::move(burst)});
    }
  }
};

Result<std::unique_ptr<TunPacketFlow>, NetError> TunPacketFlow::create(
    std::shared_ptr<TunDevice> device) {
  auto state = std::make_shared<State>();
  state->device = std::move(device);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return err(net_error(domain::kTun, errno, "eventfd"));
  state->writer = std::make_unique<TunWriter>(state->device->fd(), state->device->vnet_header());
  state->reader = std::thread([state] { state->run(); });
  return std::unique_ptr<TunPacketFlow>(new TunPacketFlow(std::move(state)));
}

TunPacketFlow::~TunPacketFlow() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->handler = nullptr;
    state_->ready.clear();
  }
  state_->poke();
  if (state_->reader.get_id() == std::this_thread::get_id()) {
    state_->reader.detach();  // closed from its own handler: the thread ends on its next turn
  } else {
    state_->reader.join();
  }
  state_->writer.reset();
}

void TunPacketFlow::read_packets(std::function<void(PacketBatch)> handler) {
  PooledBurst burst;
  bool unblock = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;
    if (state_->ready.empty()) {
      // The reader watches the device while it has room: it hands over the next burst itself.
      state_->handler = std::move(handler);
      return;
    }
    burst = std::move(state_->ready.front());
    state_->ready.pop_front();
    state_->handler = nullptr;
    unblock = std::exchange(state_->reader_blocked, false);
  }
  if (unblock) state_->poke();
  handler(PacketBatch{std::move(burst)});
}

bool TunPacketFlow::write_packets(std::span<const std::span<const std::uint8_t>> packets,
                                  std::span<const std::uint32_t> protocols) {
  if (packets.size() != protocols.size()) return false;
  // IFF_NO_PI: the device takes the bare packet and reads its version itself.
  return state_->writer->write(packets);
}

}  // namespace veskar::net
