// WireGuard protocol state machine for one peer.
#include "transport/wg/engine.h"

#include <cstring>
#include <variant>

#include "platform/random.h"

namespace veskar::wg {
namespace {

// Drives handshakes, sessions and timers for one peer, changing state only when called and taking
// the current time from the caller. Received datagrams are parsed and dispatched by type; outgoing
// packets are sealed on the current session or held until there is one. A handshake we start gives
// a current session as soon as the response is read, while one we answer waits in next_ until the
// peer's first authentic data message. Sending and receiving mostly just record times and a wish
// for a handshake, which update_timers later acts on, so it must be called regularly.
constexpr std::size_t kIpv4HeaderSize = 20;  // RFC 791 minimum header
constexpr std::size_t kIpv6HeaderSize = 40;  // RFC 8200 fixed header

// The length the packet's own header declares, which strips the padding; 0 when it is not a
// well-formed IPv4 or IPv6 packet.
std::size_t ip_packet_length(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  const unsigned version = p[0] >> 4;
  std::size_t length = 0;
  if (version == 4 && p.size() >= kIpv4HeaderSize) {
    // IPv4 declares its total length, header included: a 21-byte packet padded to 32 has 0 and 21
    // here and gives 21.
    length = std::size_t{p[2]} << 8 | p[3];
    if (length < kIpv4HeaderSize) return 0;
  } else if (version == 6 && p.size() >= kIpv6HeaderSize) {
    // The IPv6 length field leaves out the fixed header, so 40 is added.
    length = kIpv6HeaderSize + (std::size_t{p[4]} << 8 | p[5]);
  } else {
    return 0;
  }
  // A header that declares more than was decrypted, say 80 bytes in a 64-byte plaintext, makes the
  // packet invalid.
  return length <= p.size() ? length : 0;
}

Tai64n next_tai64n(Tai64n t) {
  // Adds one to the timestamp as a big-endian number: a final byte of 0xff becomes 0 and carries
  // into the byte before it, and the first byte that does not wrap ends the loop.
  for (int i = 11; i >= 0; --i) {
    if (++t[i] != 0) break;
  }
  return t;
}

}  // namespace

// Members are initialised in their declared order, which this list relies on: limiter_ needs id_
// to be ready, and it copies config.random before random_ moves it away.
WgEngine::WgEngine(WgConfig config, Instant now)
    : id_(make_noise_identity(config.private_key, config.peer_public_key,
                              config.preshared_key ? &*config.preshared_key : nullptr)),
      peer_keys_(mac_keys_for(config.peer_public_key)),
      limiter_(id_.static_public, config.handshake_limit,
               config.random ? config.random
                             : RandomFill([](std::span<std::uint8_t> b) { random_bytes(b); })),
      random_(config.random ? std::move(config.random)
                            : RandomFill([](std::span<std::uint8_t> b) { random_bytes(b); })),
      wall_clock_(config.wall_clock ? std::move(config.wall_clock) : std::function<Tai64n()>([] {
        return tai64n(std::chrono::system_clock::now());
      })),
      persistent_keepalive_(config.persistent_keepalive),
      mtu_(config.mtu),
      sender_index_(config.sender_index),
      last_sent_(now) {
  config.private_key.wipe();
}

std::optional<std::uint32_t> WgEngine::rtt_ms() const {
  if (!rtt_) return std::nullopt;
  return static_cast<std::uint32_t>(rtt_->count());
}

const Mac* WgEngine::valid_cookie(Instant now) const {
  // A null result makes seal_macs write a zero mac2.
  return cookie_ && now - cookie_received_ < kCookieLifetime ? &*cookie_ : nullptr;
}

Session* WgEngine::usable_session(Instant now) {
  // Only current_ is considered, so a session in next_ is never used for sending before the peer
  // has confirmed it.
  if (!current_ || now - current_->created() >= kRejectAfterTime ||
      current_->sent_count() >= kRejectAfterMessages) {
    return nullptr;
  }
  return &*current_;
}

void WgEngine::note_sent(Instant now, bool data) {
  last_sent_ = now;
  // Whatever we send, a handshake message or keepalive included, tells the peer we are alive, so
  // no passive keepalive is owed any more.
  data_received_unanswered_.reset();
  // Only the first unanswered packet sets the time; later ones must not push the deadline back.
  if (data && !data_sent_unanswered_) data_sent_unanswered_ = now;
}

void WgEngine::erase_keys() {
  current_.reset();
  previous_.reset();
  next_.reset();
  handshake_.reset();
  want_handshake_ = false;
  held_count_ = 0;
}

WgResult WgEngine::format_handshake_initiation(std::span<std::uint8_t> out, bool force,
                                               Instant now) {
  // last_initiation_ is set whenever handshake_ is, because initiate assigns both.
  if (!force && handshake_ && now - *last_initiation_ < kRekeyTimeout) return WgResult::done();
  return initiate(out, now);
}

WgResult WgEngine::initiate(std::span<std::uint8_t> out, Instant now) {
  if (out.size() < kInitiationSize) return WgResult::failure(WgError::BufferTooSmall);
  // A retransmission keeps the original start, so kRekeyAttemptTime limits the whole series of
  // attempts.
  if (!handshake_) handshake_started_ = now;
  SecretKey ephemeral;
  random_(ephemeral.mutable_bytes());
  // Timestamps must grow even when two initiations fall within one whitened clock step.
  Tai64n timestamp = wall_clock_();
  if (!tai64n_after(timestamp, last_timestamp_sent_)) timestamp = next_tai64n(last_timestamp_sent_);
  last_timestamp_sent_ = timestamp;

  auto message = out.first<kInitiationSize>();
  // Each attempt has a new index and ephemeral key and replaces the pending state, so a response
  // to an earlier attempt ends in UnknownIndex.
  auto state = write_initiation(id_, next_index(), ephemeral, timestamp, message);
  if (!state) return WgResult::failure(WgError::HandshakeFailed);
  last_mac1_ = seal_macs(message, peer_keys_, valid_cookie(now));
  last_mac1_index_ = state->local_index;
  handshake_ = std::move(*state);
  last_initiation_ = now;
  want_handshake_ = false;
  std::uint8_t jitter[2];
  random_(jitter);
  // The two bytes form a little-endian number, 0x34 and 0x12 giving 4660, and the modulo brings it
  // into the range from 0 to kRekeyTimeoutJitter inclusive.
  retransmit_jitter_ =
      std::chrono::milliseconds((jitter[0] | jitter[1] << 8) % (kRekeyTimeoutJitter.count() + 1));
  note_sent(now, false);
  return WgResult::network(kInitiationSize);
}

WgResult WgEngine::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                               Instant now, PendingSeal* pending) {
  Session* session = usable_session(now);
  if (session == nullptr) {
    // A packet above kHeldPacketMax is dropped, and the caller still gets Done.
    if (packet.size() <= kHeldPacketMax) {
      if (held_count_ == kHeldPackets) {  // drop the oldest: the newest matter most on resume
        held_head_ = (held_head_ + 1) % kHeldPackets;
        --held_count_;
      }
      // With head 3 and a full ring of 16, the drop above leaves head 4 and count 15, so the new
      // packet goes to (4 + 15) % 16 = 3, the slot just freed.
      Held& slot = held_[(held_head_ + held_count_++) % kHeldPackets];
      std::memcpy(slot.bytes.data(), packet.data(), packet.size());
      slot.size = packet.size();
    }
    if (!handshake_) want_handshake_ = true;
    return WgResult::done();
  }
  auto size =
      pending ? session->frame(packet, mtu_, out, *pending) : session->seal(packet, mtu_, out);
  if (!size) return WgResult::failure(WgError::BufferTooSmall);
  // Only the session's initiator re-keys by age, which keeps both ends from starting at once; the
  // message count applies to either side. The old session goes on carrying packets meanwhile.
  if (!handshake_ && ((session->initiator() && now - session->created() >= kRekeyAfterTime) ||
                      session->sent_count() >= kRekeyAfterMessages)) {
    want_handshake_ = true;
  }
  note_sent(now, !packet.empty());
  return WgResult::network(*size);
}

WgResult WgEngine::next_held(std::span<std::uint8_t> out, Instant now) {
  // The session is checked first because encapsulate would otherwise put the packet back into the
  // ring it is being taken from.
  if (held_count_ == 0 || usable_session(now) == nullptr) return WgResult::done();
  Held& slot = held_[held_head_];
  auto result = encapsulate({slot.bytes.data(), slot.size}, out, now);
  // On an error the packet stays at the head and can be fetched again with a larger buffer.
  if (result.action == WgAction::Error) return result;
  held_head_ = (held_head_ + 1) % kHeldPackets;
  --held_count_;
  return result;
}

WgResult WgEngine::keepalive(std::span<std::uint8_t> out, Instant now) {
  // An empty packet is a keepalive. Callers make sure a session is usable, since without one it
  // would be held like any other packet.
  return encapsulate({}, out, now);
}

WgResult WgEngine::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                               Instant now, std::span<const std::uint8_t> source) {
  auto message = parse_message(datagram);
  if (!message) return WgResult::failure(WgError::InvalidMessage);
  return std::visit(
      [&](const auto& msg) -> WgResult {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, InitiationView>) {
          return on_initiation(msg, out, now, source);
        } else if constexpr (std::is_same_v<T, ResponseView>) {
          return on_response(msg, out, now, source);
        } else if constexpr (std::is_same_v<T, CookieReplyView>) {
          return on_cookie_reply(msg, now);
        } else {
          return on_data(msg, out, now);
        }
      },
      *message);
}

WgResult WgEngine::on_initiation(const InitiationView& msg, std::span<std::uint8_t> out,
                                 Instant now, std::span<const std::uint8_t> source) {
  // Checked before the limiter so that a short buffer does not use up its count; the cookie reply
  // below fits in the same space.
  if (out.size() < kResponseSize) return WgResult::failure(WgError::BufferTooSmall);
  // The MAC check and the limit come before read_initiation, whose key agreement is the costly
  // part.
  switch (limiter_.check(msg.whole, source, now)) {
    case RateLimiter::Verdict::Drop:
      return WgResult::failure(WgError::InvalidMac);
    case RateLimiter::Verdict::SendCookie:
      limiter_.write_cookie_reply(msg.whole, msg.sender, source, now,
                                  out.first<kCookieReplySize>());
      return WgResult::network(kCookieReplySize);
    case RateLimiter::Verdict::Accept:
      break;
  }
  auto state = read_initiation(id_, msg);
  if (!state) return WgResult::failure(WgError::HandshakeFailed);
  // The timestamp must be strictly newer than the last accepted one, which stops replays. A
  // refused initiation updates neither record, so it cannot block a later one.
  if (!tai64n_after(state->timestamp, last_timestamp_received_) ||
      (last_initiation_received_ && now - *last_initiation_received_ < kMinInitiationInterval)) {
    return WgResult::failure(WgError::StaleInitiation);
  }
  last_timestamp_received_ = state->timestamp;
  last_initiation_received_ = now;

  SecretKey ephemeral;
  random_(ephemeral.mutable_bytes());
  auto message = out.first<kResponseSize>();
  auto keys = write_response(id_, *state, next_index(), ephemeral, message);
  if (!keys) return WgResult::failure(WgError::HandshakeFailed);
  last_mac1_ = seal_macs(message, peer_keys_, valid_cookie(now));
  last_mac1_index_ = keys->local_index;
  // Usable for sending only once the initiator has shown it holds the keys too.
  next_.emplace(*keys, now, false);
  note_sent(now, false);
  return WgResult::network(kResponseSize);
}

WgResult WgEngine::on_response(const ResponseView& msg, std::span<std::uint8_t> out, Instant now,
                               std::span<const std::uint8_t> source) {
  // Responses that match no pending initiation are refused before they reach the limiter's count.
  if (!handshake_ || msg.receiver != handshake_->local_index) {
    return WgResult::failure(WgError::UnknownIndex);
  }
  if (out.size() < kInitiationSize) return WgResult::failure(WgError::BufferTooSmall);
  switch (limiter_.check(msg.whole, source, now)) {
    case RateLimiter::Verdict::Drop:
      return WgResult::failure(WgError::InvalidMac);
    case RateLimiter::Verdict::SendCookie:
      limiter_.write_cookie_reply(msg.whole, msg.sender, source, now,
                                  out.first<kCookieReplySize>());
      return WgResult::network(kCookieReplySize);
    case RateLimiter::Verdict::Accept:
      break;
  }
  auto keys = read_response(id_, *handshake_, msg);
  if (!keys) return WgResult::failure(WgError::HandshakeFailed);
  // Measured from the latest initiation, the only one whose response can still match.
  rtt_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_initiation_);
  handshake_.reset();
  want_handshake_ = false;
  // The replaced session still opens messages already under way; whatever was in previous_ is
  // dropped.
  if (current_) previous_.emplace(*current_);
  current_.emplace(*keys, now, true);
  // Must precede next_held, which may send data and start this timer anew.
  data_sent_unanswered_.reset();
  // The responder starts using the session once it sees traffic on it: send a held packet or,
  // with none, a keepalive.
  auto held = next_held(out, now);
  // The session is already in place if this is an error, and the packet remains held.
  if (held.action != WgAction::Done) return held;
  return keepalive(out, now);
}

WgResult WgEngine::on_cookie_reply(const CookieReplyView& msg, Instant now) {
  // Only our latest handshake message can be matched, since each new one overwrites the stored
  // mac1 and index.
  if (!last_mac1_ || msg.receiver != last_mac1_index_) {
    return WgResult::failure(WgError::UnknownIndex);
  }
  auto cookie = open_cookie_reply(msg, peer_keys_, *last_mac1_);
  if (!cookie) return WgResult::failure(WgError::InvalidMac);
  // Used by the next retransmission; replying at once would defeat the load shedding.
  cookie_ = *cookie;
  cookie_received_ = now;
  return WgResult::done();
}

Session* WgEngine::session_at(std::uint32_t local_index) {
  // Every handshake takes its index from a running counter, so the three slots do not share one
  // until that counter wraps.
  for (auto* slot : {&current_, &previous_, &next_}) {
    if (*slot && (*slot)->local_index() == local_index) return &**slot;
  }
  return nullptr;
}

WgResult WgEngine::prepare_open(const DataView& msg, Instant now, PendingOpen& pending) {
  Session* session = session_at(msg.receiver);
  if (session == nullptr) return WgResult::failure(WgError::UnknownIndex);
  if (now - session->created() >= kRejectAfterTime) return WgResult::failure(WgError::InvalidData);
  // The counter is not taken yet, so two copies of a message can both pass here; accept in
  // finish_open lets only one through.
  if (!session->prepare_open(msg, pending)) return WgResult::failure(WgError::InvalidData);
  return WgResult::done();
}

WgResult WgEngine::finish_open(const PendingOpen& pending,
                               std::optional<std::span<const std::uint8_t>> plain, Instant now) {
  // The session may have been replaced meanwhile; only an authentic message moves its window.
  Session* session = session_at(pending.receiver);
  if (session == nullptr) return WgResult::failure(WgError::UnknownIndex);
  // accept runs only for an authentic message, so a forged counter cannot move the replay window.
  if (!plain || !session->accept(pending.counter)) return WgResult::failure(WgError::InvalidData);
  // The first authentic message on next_ proves the peer holds the new keys. After the reset
  // `session` points at a destroyed object and must not be used.
  if (next_ && session == &*next_) {
    if (current_) previous_.emplace(*current_);
    current_.emplace(*next_);
    next_.reset();
  }
  // Any authentic message counts as an answer, even a keepalive or one whose content is refused
  // below.
  data_sent_unanswered_.reset();
  if (!handshake_ && current_ && current_->initiator() &&
      now - current_->created() >= kRekeyOnReceiveAfter) {
    want_handshake_ = true;
  }
  if (plain->empty()) return WgResult::done();  // keepalive
  const std::size_t length = ip_packet_length(*plain);
  if (length == 0) return WgResult::failure(WgError::InvalidPacket);
  // Keepalives return before this, so they never call for a keepalive in reply and the two ends do
  // not keep each other busy.
  if (!data_received_unanswered_) data_received_unanswered_ = now;
  return WgResult::tunnel(length);
}

WgResult WgEngine::on_data(const DataView& msg, std::span<std::uint8_t> out, Instant now) {
  PendingOpen pending;
  const WgResult prepared = prepare_open(msg, now, pending);
  if (prepared.action == WgAction::Error) return prepared;
  auto size = Session::open_prepared(msg, out, pending);
  std::optional<std::span<const std::uint8_t>> plain;
  // On failure `plain` stays empty, which finish_open reports as InvalidData.
  if (size) plain = out.first(*size);
  return finish_open(pending, plain, now);
}

WgResult WgEngine::update_timers(std::span<std::uint8_t> out, Instant now) {
  // One call yields at most one result, so expiry comes before any sending.
  if (current_ && now - current_->created() >= kZeroKeysAfter) {
    erase_keys();
    return WgResult::failure(WgError::ConnectionExpired);
  }
  if (handshake_) {
    if (now - handshake_started_ >= kRekeyAttemptTime) {
      erase_keys();
      return WgResult::failure(WgError::ConnectionExpired);
    }
    if (now - *last_initiation_ >= kRekeyTimeout + retransmit_jitter_) return initiate(out, now);
  } else {
    // A live peer answers data with at least a keepalive within kKeepaliveTimeout; silence for
    // kRekeyTimeout more, 10 s + 5 s = 15 s, means the session is taken for dead.
    if (data_sent_unanswered_ &&
        now - *data_sent_unanswered_ >= kKeepaliveTimeout + kRekeyTimeout) {
      data_sent_unanswered_.reset();
      want_handshake_ = true;
    }
    // If the last initiation is too recent, the wish stays set and a later call sends it.
    if (want_handshake_ && (!last_initiation_ || now - *last_initiation_ >= kRekeyTimeout))
      return initiate(out, now);
  }
  if (usable_session(now) != nullptr) {
    // Sending the keepalive clears this time through note_sent, so only one goes out per
    // unanswered stretch.
    if (data_received_unanswered_ && now - *data_received_unanswered_ >= kKeepaliveTimeout) {
      return keepalive(out, now);
    }
    if (persistent_keepalive_ && now - last_sent_ >= *persistent_keepalive_) {
      return keepalive(out, now);
    }
  }
  return WgResult::done();
}

}  // namespace veskar::wg
