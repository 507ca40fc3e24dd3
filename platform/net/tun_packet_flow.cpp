// Packet flow over a TUN descriptor: one reader thread, woken by the device or by an eventfd when
// a read is requested or the flow closes.
#include "platform/net/tun_packet_flow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace veskar::net {

namespace {
constexpr std::size_t kMaxPacket = 65535;  // largest IP packet the device carries
}  // namespace

struct TunPacketFlow::State {
  std::shared_ptr<TunDevice> device;
  UniqueFd wake;  // eventfd
  std::mutex mutex;
  std::function<void(PacketBatch)> handler;
  bool closing = false;
  std::thread reader;

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Reads until the device is empty or the batch is full.
  PacketBatch read_round() {
    PacketBatch batch;
    std::array<std::uint8_t, kMaxPacket> buffer;
    while (batch.packets.size() < kMaxReadBatch) {
      ssize_t n = ::read(device->fd(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or the device went away: the next poll tells
      }
      batch.packets.emplace_back(buffer.begin(), buffer.begin() + n);
      batch.protocols.push_back(protocol_of(batch.packets.back()));
    }
    return batch;
  }

  void run() {
    for (;;) {
      bool want;
      {
        std::lock_guard lock(mutex);
        if (closing) return;
        want = static_cast<bool>(handler);
      }
      std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0},
                                pollfd{device->fd(), static_cast<short>(want ? POLLIN : 0), 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      // A device in error would wake the loop forever: the flow ends, as after a close.
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!want || !(fds[1].revents & POLLIN)) continue;
      PacketBatch batch = read_round();
      if (batch.packets.empty()) continue;
      std::function<void(PacketBatch)> run_handler;
      {
        std::lock_guard lock(mutex);
        if (closing) return;
        run_handler = std::move(handler);
        handler = nullptr;
      }
      // A read requested in between got its own handler: this batch went to the earlier one.
      if (run_handler) run_handler(std::move(batch));
    }
  }
};

Result<std::unique_ptr<TunPacketFlow>, NetError> TunPacketFlow::create(
    std::shared_ptr<TunDevice> device) {
  auto state = std::make_shared<State>();
  state->device = std::move(device);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return err(net_error(domain::kTun, errno, "eventfd"));
  state->reader = std::thread([state] { state->run(); });
  return std::unique_ptr<TunPacketFlow>(new TunPacketFlow(std::move(state)));
}

TunPacketFlow::~TunPacketFlow() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->handler = nullptr;
  }
  state_->poke();
  if (state_->reader.get_id() == std::this_thread::get_id()) {
    state_->reader.detach();  // closed from its own handler: the thread ends on its next turn
  } else {
    state_->reader.join();
  }
}

void TunPacketFlow::read_packets(std::function<void(PacketBatch)> handler) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;
    state_->handler = std::move(handler);
  }
  if (state_->reader.get_id() != std::this_thread::get_id()) state_->poke();
}

bool TunPacketFlow::write_packets(std::span<const std::span<const std::uint8_t>> packets,
                                  std::span<const std::uint32_t> protocols) {
  if (packets.size() != protocols.size()) return false;
  bool all = true;
  for (auto packet : packets) {
    // IFF_NO_PI: the device takes the bare packet and reads its version itself.
    ssize_t n;
    do {
      n = ::write(state_->device->fd(), packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(packet.size())) all = false;
  }
  return all;
}

}  // namespace veskar::net
