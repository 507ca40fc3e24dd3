// veskar-lab-wgrelay: a WireGuard relay for one device, on our protocol engine, for benchmarks: a
// UDP port with large socket buffers and a TUN device. Received datagrams are read in chunks,
// opened by two threads at once and written to the TUN in the order read, by a thread of its own
// (runs of one flow merged into single writes, see platform/net/tun_coalescer.h); TUN packets are
// framed into datagrams on one thread (offload runs read whole and cut up, tun_splitter.h; every
// packet its own datagram) and sealed and sent by the send worker's threads, in order. Prints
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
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
#include "transport/wg/send_worker.h"

namespace {

using namespace veskar;

constexpr int kSocketBuffer = 16 << 20;  // absorbs the client's bursts while a thread is off CPU
constexpr std::size_t kTunBurst = net::UdpSendBatch::kSlots;
constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kOpeners = 2;  // threads decrypting received chunks at once

std::atomic<bool> stopping{false};

// The engine and the device's current address, shared by both directions.
struct Peer {
  std::mutex mutex;
  wg::WgEngine engine;
  sockaddr_storage address{};
  socklen_t address_size = 0;

  explicit Peer(wg::WgConfig config) : engine(std::move(config), wg::Clock::now()) {}
};

// The device roams: answers go where its last authentic message came from. Under peer.mutex.
void remember_source(Peer& peer, const sockaddr_storage& from, socklen_t from_size) {
  std::memcpy(&peer.address, &from, from_size);
  peer.address_size = from_size;
}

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

// Received datagrams on their way to the TUN device (whose writes carry each packet through the
// server side's stack), in chunks of one read each: the receiving thread reads into the next free
// chunk and checks its messages, opener threads authenticate and decrypt its data messages in
// place, several chunks at once, and the writer writes chunks to the device in the order they
// were read, so packets keep their order however the opening interleaves.
class OpenRing {
 public:
  static constexpr std::size_t kChunks = 32;
  static constexpr std::size_t kPerChunk = 32;
  static constexpr std::size_t kSlotSize = 2048;
  static constexpr std::size_t kBatch = 64;  // packets looked at for merging per write round

  struct Chunk {
    enum class State { Free, Read, Opening, Ready };
    std::array<std::array<std::uint8_t, kSlotSize>, kPerChunk> bytes;
    std::array<std::size_t, kPerChunk> sizes{};  // datagram as read
    std::array<sockaddr_storage, kPerChunk> sources{};
    std::array<socklen_t, kPerChunk> source_sizes{};
    std::array<bool, kPerChunk> to_open{};
    std::array<wg::DataView, kPerChunk> views{};  // of the data messages to open, parsed once
    std::array<wg::PendingOpen, kPerChunk> pending;
    std::array<std::size_t, kPerChunk> packet_sizes{};  // opened packet after the header; 0: none
    std::size_t count = 0;
    State state = State::Free;
  };

  // Receiving thread: the next chunk to read into, waiting while the writer is a full ring
  // behind; null once stopping.
  Chunk* next_free() {
    std::unique_lock lock(mutex_);
    Chunk& chunk = chunks_[read_ % kChunks];
    while (chunk.state != Chunk::State::Free && !stopping) {
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return stopping ? nullptr : &chunk;
  }
  // Receiving thread: the chunk from next_free(), read and checked, goes to the openers.
  void publish() {
    {
      std::lock_guard lock(mutex_);
      chunks_[read_++ % kChunks].state = Chunk::State::Read;
    }
    read_ready_.notify_one();
  }
  // Opener: the oldest chunk no opener has taken yet; null once stopping.
  Chunk* take_read() {
    std::unique_lock lock(mutex_);
    while (claimed_ == read_ && !stopping) {
      read_ready_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (stopping) return nullptr;
    Chunk& chunk = chunks_[claimed_++ % kChunks];
    chunk.state = Chunk::State::Opening;
    return &chunk;
  }
  void opened(Chunk& chunk) {
    {
      std::lock_guard lock(mutex_);
      chunk.state = Chunk::State::Ready;
    }
    opened_.notify_one();
  }
  // Writer: writes the opened packets of each chunk, in the order read (runs of one flow as
  // single writes), until `stopping`.
  void drain_to(int tun) {
    std::vector<std::span<const std::uint8_t>> packets;
    net::tun_coalescer::Scratch scratch;
    std::uint64_t written = 0;
    while (!stopping) {
      std::uint64_t end = written;
      {
        std::unique_lock lock(mutex_);
        while (chunks_[written % kChunks].state != Chunk::State::Ready || written == read_) {
          if (stopping) return;
          opened_.wait_for(lock, std::chrono::milliseconds(100));
        }
        // The ready chunks in a row; they stay the writer's until marked free.
        std::size_t count = 0;
        while (end != read_ && chunks_[end % kChunks].state == Chunk::State::Ready &&
               count < kBatch) {
          count += chunks_[end++ % kChunks].count;
        }
      }
      packets.clear();
      for (std::uint64_t c = written; c != end; ++c) {
        Chunk& chunk = chunks_[c % kChunks];
        for (std::size_t i = 0; i < chunk.count; ++i) {
          if (chunk.packet_sizes[i] == 0) continue;
          packets.emplace_back(chunk.bytes[i].data() + wg::kDataHeaderSize, chunk.packet_sizes[i]);
        }
      }
      if (!packets.empty()) net::tun_coalescer::write_batch(tun, packets, scratch);
      {
        std::lock_guard lock(mutex_);
        for (; written != end; ++written) chunks_[written % kChunks].state = Chunk::State::Free;
      }
      freed_.notify_one();
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    freed_.notify_all();
    read_ready_.notify_all();
    opened_.notify_all();
  }

 private:
  std::vector<Chunk> chunks_ = std::vector<Chunk>(kChunks);
  std::uint64_t read_ = 0;     // chunks published by the receiving thread
  std::uint64_t claimed_ = 0;  // chunks taken by openers
  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable read_ready_;
  std::condition_variable opened_;
};

// Answers a handshake (or cookie) message, and sends the packets the engine held for the session.
void answer(int udp, std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
            socklen_t from_size, Peer& peer) {
  std::array<std::uint8_t, 2048> out;
  std::uint8_t source[18];
  const std::size_t size = source_bytes(reinterpret_cast<const sockaddr*>(&from), source);
  auto result = peer.engine.decapsulate(datagram, out, wg::Clock::now(),
                                        std::span<const std::uint8_t>(source, size));
  if (result.action != wg::WgAction::WriteToNetwork) return;
  remember_source(peer, from, from_size);
  send_to(udp, std::span(out).first(result.size), peer);
  for (;;) {
    auto held = peer.engine.next_held(out, wg::Clock::now());
    if (held.action != wg::WgAction::WriteToNetwork) break;
    send_to(udp, std::span(out).first(held.size), peer);
  }
}

// Datagrams read into the ring, each chunk's messages checked (handshakes answered at once), and
// the timers.
void network_to_tun(int udp, OpenRing& ring, Peer& peer) {
  std::array<mmsghdr, OpenRing::kPerChunk> headers;
  std::array<iovec, OpenRing::kPerChunk> iovecs;
  std::array<std::uint8_t, 2048> out;
  auto next_tick = wg::Clock::now();
  while (!stopping) {
    OpenRing::Chunk* chunk = ring.next_free();
    if (chunk == nullptr) break;
    for (std::size_t i = 0; i < OpenRing::kPerChunk; ++i) {
      iovecs[i] = {chunk->bytes[i].data(), OpenRing::kSlotSize};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &iovecs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &chunk->sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(udp, headers.data(), OpenRing::kPerChunk, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      chunk->count = static_cast<std::size_t>(n);
      const auto now = wg::Clock::now();
      std::lock_guard lock(peer.mutex);
      for (std::size_t i = 0; i < chunk->count; ++i) {
        chunk->sizes[i] = headers[i].msg_len;
        chunk->source_sizes[i] = headers[i].msg_hdr.msg_namelen;
        chunk->packet_sizes[i] = 0;
        chunk->to_open[i] = false;
        const std::span<const std::uint8_t> datagram(chunk->bytes[i].data(), chunk->sizes[i]);
        auto message = wg::parse_message(datagram);
        if (!message) continue;
        if (const auto* data = std::get_if<wg::DataView>(&*message)) {
          chunk->views[i] = *data;
          chunk->to_open[i] =
              peer.engine.prepare_open(*data, now, chunk->pending[i]).action != wg::WgAction::Error;
        } else {
          answer(udp, datagram, chunk->sources[i], chunk->source_sizes[i], peer);
        }
      }
    }
    if (n > 0) ring.publish();
    const auto now = wg::Clock::now();
    if (now >= next_tick) {
      next_tick = now + std::chrono::milliseconds(250);
      std::lock_guard lock(peer.mutex);
      auto result = peer.engine.update_timers(out, now);
      if (result.action == wg::WgAction::WriteToNetwork && peer.address_size > 0) {
        send_to(udp, std::span(out).first(result.size), peer);
      }
    }
    if (n <= 0) {
      pollfd p{udp, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
}

// Opens the data messages of read chunks in place, then lets the engine take them in, one lock
// per chunk.
void open_chunks(OpenRing& ring, Peer& peer) {
  std::array<std::optional<std::span<const std::uint8_t>>, OpenRing::kPerChunk> plain;
  while (OpenRing::Chunk* chunk = ring.take_read()) {
    for (std::size_t i = 0; i < chunk->count; ++i) {
      plain[i].reset();
      if (!chunk->to_open[i]) continue;
      const wg::DataView& data = chunk->views[i];
      const std::span<std::uint8_t> into(chunk->bytes[i].data() + wg::kDataHeaderSize,
                                         data.encrypted.size());
      if (auto size = wg::Session::open_prepared(data, into, chunk->pending[i])) {
        plain[i] = into.first(*size);
      }
    }
    {
      std::lock_guard lock(peer.mutex);
      const auto now = wg::Clock::now();
      for (std::size_t i = 0; i < chunk->count; ++i) {
        if (!chunk->to_open[i]) continue;
        auto result = peer.engine.finish_open(chunk->pending[i], plain[i], now);
        chunk->pending[i].key.wipe();
        if (result.action == wg::WgAction::WriteToTunnel) chunk->packet_sizes[i] = result.size;
        if (result.action != wg::WgAction::Error) {
          remember_source(peer, chunk->sources[i], chunk->source_sizes[i]);
        }
      }
    }
    ring.opened(*chunk);
  }
}

// TUN packets to datagrams, a burst at a time (an offload run read whole is cut into its packets):
// framed here under the engine's lock, sealed and sent by the send worker's threads in the order
// framed.
void tun_to_network(int udp, int tun, Peer& peer) {
  std::mutex room_mutex;
  std::condition_variable room_freed;
  bool room = false;
  wg::SendWorker sender(udp, [&] {
    {
      std::lock_guard lock(room_mutex);
      room = true;
    }
    room_freed.notify_one();
  });
  wg::SendWorker::Batch* batch = nullptr;
  // With every batch in flight (a full socket holds the senders back) this thread waits.
  auto next_batch = [&]() -> wg::SendWorker::Batch* {
    while (!stopping) {
      if (auto* free = sender.take()) return free;
      std::unique_lock lock(room_mutex);
      room_freed.wait_for(lock, std::chrono::milliseconds(10), [&] { return room; });
      room = false;
    }
    return nullptr;
  };
  auto submit = [&] {
    if (batch != nullptr) sender.submit(std::exchange(batch, nullptr));
  };
  std::vector<std::uint8_t> read(net::kVnetHeaderSize + kMaxPacket);
  PacketBurst packets;
  while (!stopping) {
    pollfd p{tun, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (std::size_t i = 0; i < kTunBurst; ++i) {
      const ssize_t n = ::read(tun, read.data(), read.size());
      if (n <= 0) break;
      packets.clear();
      net::tun_splitter::split({read.data(), static_cast<std::size_t>(n)}, packets);
      for (std::size_t k = 0; k < packets.size(); ++k) {
        if (batch == nullptr && (batch = next_batch()) == nullptr) break;
        std::lock_guard lock(peer.mutex);
        if (peer.address_size == 0) continue;  // no device yet: nowhere to send
        if (batch->datagrams.count() > 0 &&
            (batch->to_size != peer.address_size ||
             std::memcmp(&batch->to, &peer.address, peer.address_size) != 0)) {
          submit();  // the device moved: what follows goes to its new address
          if ((batch = next_batch()) == nullptr) break;
        }
        batch->to = peer.address;
        batch->to_size = peer.address_size;
        auto& datagrams = batch->datagrams;
        const std::size_t slot = datagrams.count();
        auto framed = peer.engine.encapsulate(packets[k], datagrams.slot(), wg::Clock::now(),
                                              &batch->pending[slot]);
        if (framed.action != wg::WgAction::WriteToNetwork) continue;
        batch->later[slot] = true;
        datagrams.commit(framed.size);
        if (datagrams.full()) submit();
      }
    }
    submit();
  }
  // The worker sends what was handed over as it stops; a batch still being filled goes too.
  submit();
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
  auto ring = std::make_unique<OpenRing>();
  std::thread outbound([&] { tun_to_network(udp.get(), tun.get(), peer); });
  std::thread writer([&] { ring->drain_to(tun.get()); });
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&] { open_chunks(*ring, peer); });
  }
  network_to_tun(udp.get(), *ring, peer);
  ring->stop();
  outbound.join();
  writer.join();
  for (auto& opener : openers) opener.join();
  return 0;
}
