// veskar-lab-wgrelay: a WireGuard relay for one device, on our protocol engine, for benchmarks: a
// UDP port with large socket buffers and a TUN device, one thread each way (datagrams opened for
// the TUN, TUN packets sealed into datagrams, every packet its own datagram) and one writing
// opened packets to the TUN (runs of one flow merged into single writes, see
// platform/net/tun_coalescer.h; offload runs read whole and cut up, tun_splitter.h). Prints
// "ready" once listening.
//
//   veskar-lab-wgrelay --tun NAME --port PORT --key-file PATH --peer-key BASE64
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/files.h"
#include "lab/tun.h"
#include "platform/net/tun_coalescer.h"
#include "platform/net/tun_splitter.h"
#include "platform/net/udp_batch.h"
#include "platform/net/vnet_header.h"
#include "platform/packet_burst.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "transport/wg/engine.h"

namespace {

using namespace veskar;

constexpr int kSocketBuffer = 16 << 20;  // absorbs the client's bursts while a thread is off CPU
constexpr std::size_t kTunBurst = net::UdpSendBatch::kSlots;
constexpr std::size_t kMaxPacket = 65535;

std::atomic<bool> stopping{false};

// The engine and the device's current address, shared by both directions.
struct Peer {
  std::mutex mutex;
  wg::WgEngine engine;
  sockaddr_storage address{};
  socklen_t address_size = 0;

  explicit Peer(wg::WgConfig config) : engine(std::move(config), wg::Clock::now()) {}
};

// The sender's address and port as the engine's cookie source.
std::size_t source_bytes(const sockaddr* from, std::uint8_t (&out)[18]) {
  const auto* six = reinterpret_cast<const sockaddr_in6*>(from);
  std::memcpy(out, &six->sin6_addr, 16);
  std::memcpy(out + 16, &six->sin6_port, 2);
  return 18;
}

void send_to(int fd, std::span<const std::uint8_t> datagram, const Peer& peer) {
  (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&peer.address), peer.address_size);
}

// Opened packets on their way from the receiving thread to the thread writing them to the TUN
// device (whose writes carry each packet through the server side's stack): one producer, one
// consumer.
class PacketRing {
 public:
  static constexpr std::uint32_t kSlots = 1024;
  static constexpr std::size_t kSlotSize = 2048;
  static constexpr std::size_t kBatch = 64;  // packets looked at for merging per round

  // Producer: room for the next packet, waiting while the writer is a full ring behind.
  std::span<std::uint8_t> slot() {
    while (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) ==
           kSlots) {
      std::this_thread::yield();
    }
    return slots_[tail_.load(std::memory_order_relaxed) % kSlots];
  }
  void push(std::size_t size) {
    const std::uint32_t t = tail_.load(std::memory_order_relaxed);
    sizes_[t % kSlots] = size;
    tail_.store(t + 1);
    if (sleeping_.load()) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }
  // Consumer: writes every packet pushed to `tun` (which takes a virtio-net header: runs of one
  // flow go as single writes), until `stopping`.
  void drain_to(int tun) {
    std::uint32_t h = head_.load(std::memory_order_relaxed);
    std::vector<std::span<const std::uint8_t>> packets;
    net::tun_coalescer::Scratch scratch;
    while (!stopping) {
      if (tail_.load() == h) {
        std::unique_lock lock(mutex_);
        sleeping_.store(true);
        while (tail_.load() == h && !stopping) wake_.wait_for(lock, std::chrono::milliseconds(100));
        sleeping_.store(false);
        continue;
      }
      // The slots stay the writer's until head moves past them.
      const std::uint32_t t = tail_.load(std::memory_order_acquire);
      packets.clear();
      for (std::uint32_t i = h; i != t && packets.size() < kBatch; ++i) {
        packets.emplace_back(slots_[i % kSlots].data(), sizes_[i % kSlots]);
      }
      net::tun_coalescer::write_batch(tun, packets, scratch);
      h += static_cast<std::uint32_t>(packets.size());
      head_.store(h, std::memory_order_release);
    }
  }

 private:
  std::vector<std::array<std::uint8_t, kSlotSize>> slots_ =
      std::vector<std::array<std::uint8_t, kSlotSize>>(kSlots);
  std::array<std::size_t, kSlots> sizes_{};
  std::atomic<std::uint32_t> head_{0};
  std::atomic<std::uint32_t> tail_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Datagrams opened into the ring for the TUN device, and the timers.
void network_to_tun(int udp, PacketRing& ring, Peer& peer) {
  net::UdpRecvBatch in;
  std::array<std::uint8_t, 2048> out;
  auto next_tick = wg::Clock::now();
  while (!stopping) {
    pollfd p{udp, POLLIN, 0};
    ::poll(&p, 1, 100);
    for (int i = 0; i < 256; ++i) {
      auto next = in.next(udp);
      if (next.error != 0) break;
      std::uint8_t source[18];
      const std::size_t size = source_bytes(next.source, source);
      const auto into = ring.slot();
      std::lock_guard lock(peer.mutex);
      auto result = peer.engine.decapsulate(next.datagram, into, wg::Clock::now(),
                                            std::span<const std::uint8_t>(source, size));
      if (result.action == wg::WgAction::WriteToTunnel ||
          result.action == wg::WgAction::WriteToNetwork) {
        // The device roams: answer where its last authentic message came from.
        std::memcpy(&peer.address, next.source, next.source_size);
        peer.address_size = next.source_size;
      }
      if (result.action == wg::WgAction::WriteToTunnel) {
        ring.push(result.size);
      } else if (result.action == wg::WgAction::WriteToNetwork) {
        send_to(udp, into.first(result.size), peer);
        for (;;) {
          auto held = peer.engine.next_held(out, wg::Clock::now());
          if (held.action != wg::WgAction::WriteToNetwork) break;
          send_to(udp, std::span(out).first(held.size), peer);
        }
      }
    }
    const auto now = wg::Clock::now();
    if (now >= next_tick) {
      next_tick = now + std::chrono::milliseconds(250);
      std::lock_guard lock(peer.mutex);
      auto result = peer.engine.update_timers(out, now);
      if (result.action == wg::WgAction::WriteToNetwork && peer.address_size > 0) {
        send_to(udp, std::span(out).first(result.size), peer);
      }
    }
  }
}

// TUN packets to datagrams, a burst at a time (an offload run read whole is cut into its packets).
void tun_to_network(int udp, int tun, Peer& peer) {
  net::UdpSendBatch batch;
  std::vector<std::uint8_t> read(net::kVnetHeaderSize + kMaxPacket);
  PacketBurst packets;
  sockaddr_storage to{};
  socklen_t to_size = 0;
  // Waits out a full socket; a failed one drops the batch, as a busy network would.
  auto flush = [&] {
    while (!batch.empty() &&
           batch.flush(udp, reinterpret_cast<const sockaddr*>(&to), to_size) == EAGAIN) {
      pollfd w{udp, POLLOUT, 0};
      ::poll(&w, 1, 10);
    }
  };
  while (!stopping) {
    pollfd p{tun, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (std::size_t i = 0; i < kTunBurst; ++i) {
      const ssize_t n = ::read(tun, read.data(), read.size());
      if (n <= 0) break;
      packets.clear();
      net::tun_splitter::split({read.data(), static_cast<std::size_t>(n)}, packets);
      for (std::size_t k = 0; k < packets.size(); ++k) {
        if (batch.full()) flush();
        std::lock_guard lock(peer.mutex);
        to = peer.address;
        to_size = peer.address_size;
        if (to_size == 0) continue;  // no device yet: nowhere to send
        auto sealed = peer.engine.encapsulate(packets[k], batch.slot(), wg::Clock::now());
        if (sealed.action == wg::WgAction::WriteToNetwork) batch.commit(sealed.size);
      }
    }
    flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--tun", "--port", "--key-file", "--peer-key"}) {
    if (!args.count(required)) {
      std::fprintf(stderr, "usage: %s --tun NAME --port PORT --key-file PATH --peer-key BASE64\n",
                   argv[0]);
      return 2;
    }
  }
  auto key = wg::decode_secret_key(lab::read_secret_line(args["--key-file"]).reveal());
  auto peer_key = wg::decode_public_key(args["--peer-key"]);
  if (!key || !peer_key) {
    std::fprintf(stderr, "invalid key\n");
    return 2;
  }
  wg::WgConfig config;
  config.private_key = *key;
  config.peer_public_key = *peer_key;
  config.sender_index = random_u32();
  config.mtu = 1420;

  auto tun_fd = lab::open_tun(args["--tun"], /*vnet_header=*/true);
  if (!tun_fd) {
    std::fprintf(stderr, "%s\n", tun_fd.error().c_str());
    return 1;
  }
  UniqueFd tun(*tun_fd);
  UniqueFd udp(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int no = 0;
  ::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    ::setsockopt(udp.get(), SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  }
  sockaddr_in6 bind_to{};
  bind_to.sin6_family = AF_INET6;
  bind_to.sin6_port = htons(static_cast<std::uint16_t>(std::stoul(args["--port"])));
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    std::perror("bind");
    return 1;
  }
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });
  Peer peer(std::move(config));
  std::printf("ready\n");
  std::fflush(stdout);
  PacketRing ring;
  std::thread outbound([&] { tun_to_network(udp.get(), tun.get(), peer); });
  std::thread writer([&] { ring.drain_to(tun.get()); });
  network_to_tun(udp.get(), ring, peer);
  outbound.join();
  writer.join();
  return 0;
}
