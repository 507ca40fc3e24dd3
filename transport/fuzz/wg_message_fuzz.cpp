// Fuzzes the WireGuard engine as a peer would reach it: the input is a script of handshakes, data
// and time steps between our engine and a real peer engine, plus raw datagrams whose mac1 the
// harness fixes up (it knows our public key), so that the checks behind mac1, the handshake and
// the data path are reached rather than only the parser.
//
// Input: one flags byte (bit 0 preshared key, bit 1 one handshake per second before cookies,
// bit 2 persistent keepalive), then operations: an op byte (low three bits the operation, bit 4
// its variant, bit 7 lengths in units of 16 bytes) followed by its arguments.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "transport/wg/engine.h"

namespace {

using namespace veskar::wg;
using Buffer = std::vector<std::uint8_t>;

// What each operation does, its arguments, and what its variant bit changes.
enum Op : std::uint8_t {
  kPeerInitiates = 0,  // the peer's handshake initiation reaches us (variant: forced)
  kWeInitiate = 1,     // ours reaches the peer (variant: forced)
  kPeerSends = 2,      // length, packet: the peer seals it for us
  kWeSend = 3,         // length, packet: we seal it for the peer
  kRaw = 4,            // length, datagram: straight to us, mac1 fixed up
  kAgain = 5,          // position, xor: the last datagram we got, altered (variant: mac1 fixed up)
  kTime = 6,           // amount: time passes in 10 ms steps (variant: seconds), timers run
  kSourceMoves = 7,    // later datagrams come from another address
};

SecretKey key_from(std::uint8_t seed) {
  SecretKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = seed + i;
  return key;
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    std::uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Same input, same run: randomness and wall clock come from the harness.
struct World {
  Instant now{};
  std::uint64_t random_state = 0x9e3779b97f4a7c15;
  std::array<std::uint8_t, 6> source{127, 0, 0, 1, 0xca, 0x6c};

  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(random_state >> 56);
    }
  }
  Tai64n wall() const {
    return tai64n(
        std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now.time_since_epoch()));
  }
};

// Output buffers live across runs: a fresh 64 KiB each run would cost more than the run.
std::span<std::uint8_t> output_buffer(bool ours) {
  static std::array<std::uint8_t, kMaxMessageSize> buffers[2];
  return buffers[ours ? 0 : 1];
}

struct Side {
  WgEngine engine;
  std::span<std::uint8_t> out;
};

class Harness {
 public:
  Harness(std::uint8_t flags, World& world)
      : world_(world),
        us_{WgEngine(config(1, 2, 42, flags, true), world.now), output_buffer(true)},
        peer_{WgEngine(config(2, 1, 7, flags, false), world.now), output_buffer(false)},
        our_keys_(mac_keys_for(public_key_of(key_from(1)))) {}

  void run(Input& in) {
    while (!in.empty()) {
      const std::uint8_t op = in.byte();
      const bool variant = (op & 0x10) != 0;
      auto length = [&] { return std::size_t{in.byte()} * ((op & 0x80) ? 16 : 1); };
      world_.now += 10ms;
      switch (static_cast<Op>(op & 7)) {
        case kPeerInitiates:
          from_peer(peer_.engine.format_handshake_initiation(peer_.out, variant, world_.now));
          break;
        case kWeInitiate:
          from_us(us_.engine.format_handshake_initiation(us_.out, variant, world_.now));
          break;
        case kPeerSends: {
          auto packet = in.take(length());
          sent_by_peer_.emplace_back(packet.begin(), packet.end());
          from_peer(peer_.engine.encapsulate(packet, peer_.out, world_.now));
          break;
        }
        case kWeSend:
          from_us(us_.engine.encapsulate(in.take(length()), us_.out, world_.now));
          break;
        case kRaw: {
          auto raw = in.take(length());
          check_parser(raw);
          Buffer datagram(raw.begin(), raw.end());
          fix_mac1(datagram);
          to_us(datagram, 0);
          break;
        }
        case kAgain: {
          if (last_to_us_.empty()) break;
          Buffer datagram = last_to_us_;
          const std::size_t at = in.byte() % datagram.size();
          const std::uint8_t flip = in.byte();
          datagram[at] ^= flip;
          if (variant) fix_mac1(datagram);
          const bool replay =
              flip == 0 && datagram[0] == static_cast<std::uint8_t>(MessageType::TransportData);
          auto result = to_us(datagram, 0);
          // A data message is delivered once at most.
          if (replay && result.action == WgAction::WriteToTunnel) std::abort();
          break;
        }
        case kTime: {
          const std::uint8_t amount = in.byte();
          world_.now += variant ? std::chrono::milliseconds(amount) * 1000 : amount * 10ms;
          from_us(us_.engine.update_timers(us_.out, world_.now));
          from_peer(peer_.engine.update_timers(peer_.out, world_.now));
          break;
        }
        case kSourceMoves:
          world_.source[3] += 1;
          break;
      }
    }
  }

 private:
  WgConfig config(std::uint8_t own, std::uint8_t other, std::uint32_t index, std::uint8_t flags,
                  bool ours) {
    WgConfig c;
    c.private_key = key_from(own);
    c.peer_public_key = public_key_of(key_from(other));
    c.sender_index = index;
    if (flags & 1) c.preshared_key = key_from(3);
    if (flags & 2) c.handshake_limit = 1;
    if ((flags & 4) && ours) c.persistent_keepalive = std::chrono::seconds(25);
    c.random = [&world = world_](std::span<std::uint8_t> out) { world.fill(out); };
    c.wall_clock = [&world = world_] { return world.wall(); };
    return c;
  }

  // Any datagram must be classified without reading out of bounds, by type and exact size.
  static void check_parser(std::span<const std::uint8_t> datagram) {
    auto message = parse_message(datagram);
    if (!message) return;
    const std::size_t size = datagram.size();
    const std::size_t expected = message->index() == 0   ? kInitiationSize
                                 : message->index() == 1 ? kResponseSize
                                 : message->index() == 2 ? kCookieReplySize
                                                         : size;
    if (size != expected || (message->index() == 3 && size < kDataOverhead)) std::abort();
  }

  // Handshake messages get a mac1 made with our public key; their mac2 stays as it was.
  void fix_mac1(Buffer& datagram) const {
    const bool initiation = datagram.size() == kInitiationSize &&
                            datagram[0] == static_cast<std::uint8_t>(MessageType::Initiation);
    const bool response = datagram.size() == kResponseSize &&
                          datagram[0] == static_cast<std::uint8_t>(MessageType::Response);
    if (!initiation && !response) return;
    std::array<std::uint8_t, kMac2FromEnd> mac2;
    std::memcpy(mac2.data(), datagram.data() + datagram.size() - kMac2FromEnd, mac2.size());
    seal_macs(datagram, our_keys_, nullptr);
    std::memcpy(datagram.data() + datagram.size() - kMac2FromEnd, mac2.data(), mac2.size());
  }

  static void check_result(const WgResult& result, const Side& side) {
    if (result.size > side.out.size()) std::abort();
  }

  static Buffer output(const WgResult& result, const Side& side) {
    return Buffer(side.out.begin(), side.out.begin() + result.size);
  }

  void from_us(WgResult result, int depth = 0) {
    check_result(result, us_);
    if (result.action == WgAction::WriteToNetwork && depth < kMaxDepth) {
      to_peer(output(result, us_), depth + 1);
    }
  }
  void from_peer(WgResult result, int depth = 0) {
    check_result(result, peer_);
    if (result.action == WgAction::WriteToNetwork && depth < kMaxDepth) {
      to_us(output(result, peer_), depth + 1);
    }
  }

  WgResult to_us(const Buffer& datagram, int depth) {
    last_to_us_ = datagram;
    auto result = us_.engine.decapsulate(datagram, us_.out, world_.now, world_.source);
    check_result(result, us_);
    if (!parse_message(datagram) && result.action != WgAction::Error) std::abort();
    if (result.action == WgAction::WriteToTunnel) check_delivered(output(result, us_));
    if (result.action == WgAction::WriteToNetwork) {
      from_us(result, depth);
      pump_held(us_, depth, true);
    }
    return result;
  }
  void to_peer(const Buffer& datagram, int depth) {
    auto result = peer_.engine.decapsulate(datagram, peer_.out, world_.now);
    check_result(result, peer_);
    if (result.action == WgAction::WriteToNetwork) {
      from_peer(result, depth);
      pump_held(peer_, depth, false);
    }
  }
  void pump_held(Side& side, int depth, bool ours) {
    for (std::size_t i = 0; i < WgEngine::kHeldPackets; ++i) {
      auto next = side.engine.next_held(side.out, world_.now);
      if (next.action != WgAction::WriteToNetwork) break;
      ours ? from_us(next, depth) : from_peer(next, depth);
    }
  }

  // Nobody but the peer holds the keys: what we deliver is a packet the peer was given, cut to
  // its IP length, which may reach into the zero padding of a packet shorter than it claims.
  void check_delivered(const Buffer& packet) const {
    for (const Buffer& sent : sent_by_peer_) {
      const std::size_t common = std::min(packet.size(), sent.size());
      if (std::equal(packet.begin(), packet.begin() + common, sent.begin()) &&
          std::all_of(packet.begin() + common, packet.end(), [](auto b) { return b == 0; }))
        return;
    }
    std::abort();
  }

  static constexpr int kMaxDepth = 4;
  World& world_;
  Side us_;
  Side peer_;
  MacKeys our_keys_;
  Buffer last_to_us_;
  std::vector<Buffer> sent_by_peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  World world;
  Harness harness(in.byte(), world);
  harness.run(in);
  return 0;
}
