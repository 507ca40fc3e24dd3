// The WireGuard protocol for one peer, without I/O: packets, datagrams and the current time go
// in; datagrams to send and packets to deliver come out, written into the caller's buffers.
// Handshakes as initiator and responder, sessions, cookies, keepalives and re-key timers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "transport/wg/cookie.h"
#include "transport/wg/keys.h"
#include "transport/wg/messages.h"
#include "transport/wg/noise.h"
#include "transport/wg/session.h"
#include "transport/wg/tai64n.h"
#include "transport/wg/timers.h"

namespace veskar::wg {

enum class WgError {
  InvalidMessage,     // not a WireGuard message
  UnknownIndex,       // addressed to no session or handshake of ours
  InvalidMac,         // mac1 or a cookie reply that does not authenticate
  HandshakeFailed,    // Noise failure, or the initiation came from another key
  StaleInitiation,    // replayed timestamp, or initiations too close together
  InvalidData,        // data message that does not authenticate, is replayed or expired
  InvalidPacket,      // decrypted content that is not an IPv4 or IPv6 packet
  BufferTooSmall,     // the caller's output buffer cannot hold the result
  ConnectionExpired,  // renewing the session failed for good; all keys are gone
};

enum class WgAction {
  Done,            // nothing to do
  WriteToNetwork,  // send out[0, size) to the peer
  WriteToTunnel,   // out[0, size) is a decrypted IP packet
  Error,
};

struct WgResult {
  WgAction action = WgAction::Done;
  std::size_t size = 0;
  WgError error = WgError::InvalidMessage;  // meaningful only for WgAction::Error

  static WgResult done() { return {}; }
  static WgResult network(std::size_t n) { return {WgAction::WriteToNetwork, n, {}}; }
  static WgResult tunnel(std::size_t n) { return {WgAction::WriteToTunnel, n, {}}; }
  static WgResult failure(WgError e) { return {WgAction::Error, 0, e}; }
};

struct WgConfig {
  SecretKey private_key;
  PublicKey peer_public_key{};
  std::optional<SecretKey> preshared_key;
  std::optional<std::chrono::seconds> persistent_keepalive;
  std::uint32_t sender_index = 0;
  std::uint32_t handshake_limit = 100;  // handshake messages per second before cookies are asked
  std::size_t mtu = 1280;               // padding never grows a packet beyond this
  RandomFill random;                    // empty: the platform CSPRNG
  std::function<Tai64n()> wall_clock;   // empty: the system clock
};

class WgEngine {
 public:
  // Packets held while no session exists, and the largest one held.
  static constexpr std::size_t kHeldPackets = 16;
  static constexpr std::size_t kHeldPacketMax = 2048;

  WgEngine(WgConfig config, Instant now);
  WgEngine(const WgEngine&) = delete;
  WgEngine& operator=(const WgEngine&) = delete;

  // A handshake initiation, unless one was sent less than the re-key timeout ago and `force` is
  // false. `out` needs kInitiationSize bytes.
  WgResult format_handshake_initiation(std::span<std::uint8_t> out, bool force, Instant now);
  // Seals a packet for the peer; without a usable session the packet is held and a handshake is
  // requested (Done). `out` needs the packet size + kDataOverhead + 15 bytes.
  // With `pending`, the message is only framed: Session::seal_framed(out, *pending) encrypts it.
  WgResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                       Instant now, PendingSeal* pending = nullptr);
  // Processes a received datagram. `out` must not overlap it. `source` identifies the sender's
  // address for cookies. After WriteToNetwork, call next_held until Done.
  WgResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                       Instant now, std::span<const std::uint8_t> source = {});
  // A data message in two halves, for opening on another thread: prepare_open() checks that it
  // is addressed to a live session of ours and is no replay, and fills `pending` (Done, or the
  // error decapsulate would give); Session::open_prepared() then authenticates and decrypts it;
  // finish_open() with the plaintext (nullopt when it did not authenticate) does the rest of
  // decapsulate: WriteToTunnel with the packet's length, Done for a keepalive, or the error.
  WgResult prepare_open(const DataView& msg, Instant now, PendingOpen& pending);
  WgResult finish_open(const PendingOpen& pending,
                       std::optional<std::span<const std::uint8_t>> plain, Instant now);
  // The next held packet, sealed, once a session exists.
  WgResult next_held(std::span<std::uint8_t> out, Instant now);
  // Runs the timers: retransmits and re-keys, keepalives, expiry. Call a few times a second.
  WgResult update_timers(std::span<std::uint8_t> out, Instant now);

  bool has_session() const { return current_.has_value(); }
  // Time from the last completed initiation to its response.
  std::optional<std::uint32_t> rtt_ms() const;

 private:
  WgResult initiate(std::span<std::uint8_t> out, Instant now);
  WgResult on_initiation(const InitiationView& msg, std::span<std::uint8_t> out, Instant now,
                         std::span<const std::uint8_t> source);
  WgResult on_response(const ResponseView& msg, std::span<std::uint8_t> out, Instant now,
                       std::span<const std::uint8_t> source);
  WgResult on_cookie_reply(const CookieReplyView& msg, Instant now);
  WgResult on_data(const DataView& msg, std::span<std::uint8_t> out, Instant now);
  WgResult keepalive(std::span<std::uint8_t> out, Instant now);
  Session* usable_session(Instant now);
  Session* session_at(std::uint32_t local_index);
  const Mac* valid_cookie(Instant now) const;
  std::uint32_t next_index() { return sender_index_ + index_counter_++; }
  void note_sent(Instant now, bool data);
  void erase_keys();

  NoiseIdentity id_;
  MacKeys peer_keys_;
  RateLimiter limiter_;
  RandomFill random_;
  std::function<Tai64n()> wall_clock_;
  std::optional<std::chrono::seconds> persistent_keepalive_;
  std::size_t mtu_;
  std::uint32_t sender_index_;
  std::uint32_t index_counter_ = 0;

  std::optional<Session> current_;   // newest confirmed session, used for sending
  std::optional<Session> previous_;  // kept to receive stragglers
  std::optional<Session> next_;      // responder's, until the initiator's first data confirms it

  std::optional<InitiatorState> handshake_;  // our initiation awaiting its response
  Instant handshake_started_{};              // first initiation of the current attempt
  std::optional<Instant> last_initiation_;
  std::chrono::milliseconds retransmit_jitter_{0};
  bool want_handshake_ = false;
  Tai64n last_timestamp_sent_{};
  std::optional<std::chrono::milliseconds> rtt_;

  std::optional<Mac> cookie_;  // from the peer's last cookie reply
  Instant cookie_received_{};
  std::optional<Mac> last_mac1_;  // of our last handshake message, to open cookie replies
  std::uint32_t last_mac1_index_ = 0;

  Tai64n last_timestamp_received_{};
  std::optional<Instant> last_initiation_received_;

  Instant last_sent_;
  std::optional<Instant> data_sent_unanswered_;      // first data sent since anything received
  std::optional<Instant> data_received_unanswered_;  // first data received since anything sent

  struct Held {
    std::array<std::uint8_t, kHeldPacketMax> bytes;
    std::size_t size;
  };
  std::array<Held, kHeldPackets> held_;
  std::size_t held_head_ = 0;
  std::size_t held_count_ = 0;
};

}  // namespace veskar::wg
