#include "transport/wg/engine.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <span>
#include <vector>

namespace veskar::wg {
namespace {

using Buffer = std::vector<std::uint8_t>;

SecretKey random_key() {
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// A minimal IPv4 packet of `size` bytes whose header declares that size.
Buffer ipv4_packet(std::size_t size, std::uint8_t fill) {
  Buffer p(size, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

struct Peer {
  WgEngine engine;
  std::uint32_t index;
  Buffer out = Buffer(4096);

  Peer(const SecretKey& own, const PublicKey& other, std::uint32_t index, Instant now,
       std::uint32_t limit = 100, std::optional<std::chrono::seconds> keepalive = {})
      : engine(config(own, other, index, limit, keepalive), now), index(index) {}

  static WgConfig config(const SecretKey& own, const PublicKey& other, std::uint32_t index,
                         std::uint32_t limit, std::optional<std::chrono::seconds> keepalive) {
    WgConfig c;
    c.private_key = own;
    c.peer_public_key = other;
    c.sender_index = index;
    c.handshake_limit = limit;
    c.persistent_keepalive = keepalive;
    return c;
  }

  // The datagram of a WriteToNetwork result.
  Buffer sent(const WgResult& r) const {
    EXPECT_EQ(r.action, WgAction::WriteToNetwork);
    return Buffer(out.begin(), out.begin() + r.size);
  }
  Buffer initiation(Instant now) {
    return sent(engine.format_handshake_initiation(out, true, now));
  }
  Buffer seal(const Buffer& packet, Instant now) {
    return sent(engine.encapsulate(packet, out, now));
  }
  WgResult receive(const Buffer& datagram, Instant now) {
    return engine.decapsulate(datagram, out, now);
  }
  Buffer tick(Instant now) {
    auto r = engine.update_timers(out, now);
    if (r.action != WgAction::WriteToNetwork) return {};
    return Buffer(out.begin(), out.begin() + r.size);
  }
};

std::uint8_t type_of(const Buffer& d) {
  return d.empty() ? 0 : d[0];
}
std::uint32_t receiver_of(const Buffer& data) {
  return load_le32(data.data() + 4);
}

class Engines : public ::testing::Test {
 protected:
  SecretKey client_key = random_key();
  SecretKey relay_key = random_key();
  Instant t0 = Instant{} + 1000s;
  Peer client{client_key, public_key_of(relay_key), 0x1000, t0};
  Peer relay{relay_key, public_key_of(client_key), 0x9000, t0};

  // Client-initiated handshake at `now`, confirmed by the client's keepalive.
  void handshake(Instant now) {
    auto response = relay.sent(relay.receive(client.initiation(now), now));
    auto confirm = client.sent(client.receive(response, now));
    ASSERT_EQ(relay.receive(confirm, now).action, WgAction::Done);  // the keepalive
    ASSERT_TRUE(client.engine.has_session());
    ASSERT_TRUE(relay.engine.has_session());
  }

  // Sends `packet` from one peer and expects the other to deliver exactly it.
  void expect_carried(Peer& from, Peer& to, const Buffer& packet, Instant now) {
    auto datagram = from.seal(packet, now);
    auto r = to.receive(datagram, now);
    ASSERT_EQ(r.action, WgAction::WriteToTunnel);
    EXPECT_EQ(Buffer(to.out.begin(), to.out.begin() + r.size), packet);
  }
};

TEST_F(Engines, HandshakeThenPacketsBothWays) {
  EXPECT_FALSE(client.engine.has_session());
  handshake(t0);
  for (std::size_t size : {20u, 21u, 100u, 1279u, 1280u}) {
    expect_carried(client, relay, ipv4_packet(size, 0xab), t0);
    expect_carried(relay, client, ipv4_packet(size, 0xcd), t0);
  }
  // Padding to 16 bytes, but never beyond the MTU.
  EXPECT_EQ(client.seal(ipv4_packet(21, 1), t0).size(), kDataOverhead + 32);
  EXPECT_EQ(client.seal(ipv4_packet(1279, 1), t0).size(), kDataOverhead + 1280);
  EXPECT_TRUE(client.engine.rtt_ms().has_value());
}

TEST_F(Engines, RefusesReplaysForgeriesAndStrangers) {
  handshake(t0);
  auto data = client.seal(ipv4_packet(60, 7), t0);
  ASSERT_EQ(relay.receive(data, t0).action, WgAction::WriteToTunnel);
  EXPECT_EQ(relay.receive(data, t0).error, WgError::InvalidData);  // replay
  auto forged = client.seal(ipv4_packet(60, 7), t0);
  forged[40] ^= 1;
  EXPECT_EQ(relay.receive(forged, t0).error, WgError::InvalidData);
  auto misaddressed = client.seal(ipv4_packet(60, 7), t0);
  misaddressed[4] ^= 0xff;
  EXPECT_EQ(relay.receive(misaddressed, t0).error, WgError::UnknownIndex);
  EXPECT_EQ(relay.receive(Buffer{1, 2, 3}, t0).error, WgError::InvalidMessage);
  // Decrypted content must be an IP packet.
  Buffer not_ip(40, 0x00);
  EXPECT_EQ(relay.receive(client.seal(not_ip, t0), t0).error, WgError::InvalidPacket);
  auto short_declared = ipv4_packet(60, 7);
  short_declared[3] = 80;  // declares more than it carries, padding included
  EXPECT_EQ(relay.receive(client.seal(short_declared, t0), t0).error, WgError::InvalidPacket);

  // Initiations: a replayed one, one with a bad mac1, one from a key the relay does not know.
  auto t1 = t0 + 1s;
  auto init = client.initiation(t1);
  ASSERT_EQ(relay.receive(init, t1).action, WgAction::WriteToNetwork);
  EXPECT_EQ(relay.receive(init, t1 + 1s).error, WgError::StaleInitiation);
  auto bad_mac = client.initiation(t1 + 2s);
  bad_mac[kInitiationSize - 20] ^= 1;
  EXPECT_EQ(relay.receive(bad_mac, t1 + 2s).error, WgError::InvalidMac);
  auto stranger_key = random_key();
  Peer stranger(stranger_key, public_key_of(relay_key), 0x5000, t1);
  EXPECT_EQ(relay.receive(stranger.initiation(t1 + 3s), t1 + 3s).error, WgError::HandshakeFailed);
  // Two valid initiations closer together than 20 ms: the second is dropped.
  ASSERT_EQ(relay.receive(client.initiation(t1 + 4s), t1 + 4s).action, WgAction::WriteToNetwork);
  EXPECT_EQ(relay.receive(client.initiation(t1 + 4s + 5ms), t1 + 4s + 5ms).error,
            WgError::StaleInitiation);
}

// Data messages opened in halves, as on several threads: checked in arrival order, finished in
// another; each counter is taken once, and a forgery moves nothing.
TEST_F(Engines, OpensInHalvesInAnyOrderAndTakesEachCounterOnce) {
  handshake(t0);
  struct Opening {
    Buffer datagram;
    PendingOpen pending;
    Buffer plain;
  };
  std::vector<Opening> openings;
  for (std::uint8_t i = 0; i < 3; ++i) {
    openings.push_back({client.seal(ipv4_packet(60 + i, i), t0), {}, {}});
  }
  openings.push_back({openings[0].datagram, {}, {}});  // the same message again, still in flight
  auto forged = client.seal(ipv4_packet(70, 9), t0);
  auto genuine = forged;
  forged[40] ^= 1;
  openings.push_back({forged, {}, {}});
  for (auto& o : openings) {
    auto message = parse_message(o.datagram);
    ASSERT_TRUE(message);
    ASSERT_EQ(relay.engine.prepare_open(std::get<DataView>(*message), t0, o.pending).action,
              WgAction::Done);
  }
  auto finish = [&](Opening& o) {
    auto message = parse_message(o.datagram);
    const auto& data = std::get<DataView>(*message);
    o.plain.resize(data.encrypted.size());
    auto size = Session::open_prepared(data, o.plain, o.pending);
    std::optional<std::span<const std::uint8_t>> plain;
    if (size) plain = std::span<const std::uint8_t>(o.plain).first(*size);
    return relay.engine.finish_open(o.pending, plain, t0);
  };
  for (std::size_t i : {2u, 0u, 1u}) {
    auto r = finish(openings[i]);
    ASSERT_EQ(r.action, WgAction::WriteToTunnel) << i;
    EXPECT_EQ(Buffer(openings[i].plain.begin(), openings[i].plain.begin() + r.size),
              ipv4_packet(60 + i, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(finish(openings[3]).error, WgError::InvalidData);  // taken meanwhile
  EXPECT_EQ(finish(openings[4]).error, WgError::InvalidData);  // does not authenticate
  EXPECT_EQ(relay.receive(genuine, t0).action, WgAction::WriteToTunnel);
}

TEST_F(Engines, PeerStartedRekeyLosesNothing) {
  handshake(t0);
  auto t1 = t0 + 130s;
  const auto old_index = receiver_of(client.seal(ipv4_packet(40, 1), t1));
  // The relay starts a handshake; the client answers and keeps sending on the old session
  // until the relay shows it has the new keys.
  auto init = relay.initiation(t1);
  auto response = client.sent(client.receive(init, t1));
  auto in_between = client.seal(ipv4_packet(40, 2), t1);
  EXPECT_EQ(receiver_of(in_between), old_index);
  ASSERT_EQ(relay.receive(in_between, t1).action, WgAction::WriteToTunnel);
  auto confirm = relay.sent(relay.receive(response, t1));  // relay's keepalive on the new keys
  EXPECT_EQ(client.receive(confirm, t1).action, WgAction::Done);
  auto after = client.seal(ipv4_packet(40, 3), t1);
  EXPECT_NE(receiver_of(after), old_index);
  ASSERT_EQ(relay.receive(after, t1).action, WgAction::WriteToTunnel);
  // Stragglers on the old session still arrive.
  auto late = relay.receive(in_between, t1);
  EXPECT_EQ(late.error, WgError::InvalidData);  // a replay, not a lost session
  expect_carried(relay, client, ipv4_packet(40, 4), t1);
}

TEST_F(Engines, RetransmitsThenGivesUp) {
  client.initiation(t0);  // lost
  EXPECT_TRUE(client.tick(t0 + 4900ms).empty());
  auto again = client.tick(t0 + 5s + kRekeyTimeoutJitter);
  EXPECT_EQ(type_of(again), 1);
  // No forced initiations: retransmissions follow every ~5 s until 90 s have passed.
  Instant now = t0 + 5s + kRekeyTimeoutJitter;
  int retransmissions = 1;
  WgResult last;
  for (now += 250ms; now < t0 + 100s; now += 250ms) {
    last = client.engine.update_timers(client.out, now);
    if (last.action == WgAction::Error) break;
    if (last.action == WgAction::WriteToNetwork) ++retransmissions;
  }
  EXPECT_EQ(last.error, WgError::ConnectionExpired);
  EXPECT_GE(now, t0 + kRekeyAttemptTime);
  EXPECT_GE(retransmissions, 15);
  EXPECT_LE(retransmissions, 18);
  // A late response to a forgotten initiation does not establish anything.
  auto late = relay.sent(relay.receive(again, now));
  EXPECT_EQ(client.receive(late, now).error, WgError::UnknownIndex);
  EXPECT_FALSE(client.engine.has_session());
}

TEST_F(Engines, KeepalivesAndRekeyTimers) {
  handshake(t0);
  // Data received and nothing sent back for 10 s: a keepalive.
  auto t1 = t0 + 1s;
  expect_carried(relay, client, ipv4_packet(40, 1), t1);
  EXPECT_TRUE(client.tick(t1 + 9s).empty());
  auto keepalive = client.tick(t1 + 10s);
  EXPECT_EQ(keepalive.size(), kDataOverhead);
  EXPECT_EQ(relay.receive(keepalive, t1 + 10s).action, WgAction::Done);
  EXPECT_TRUE(client.tick(t1 + 20s).empty());  // once

  // Data sent and nothing heard for 15 s: a new handshake.
  auto t2 = t0 + 30s;
  client.seal(ipv4_packet(40, 2), t2);
  EXPECT_TRUE(client.tick(t2 + 14s).empty());
  EXPECT_EQ(type_of(client.tick(t2 + 15s)), 1);

  // The session's initiator re-keys when it sends on a session older than 120 s.
  Peer fresh_client(client_key, public_key_of(relay_key), 0x2000, t0);
  Peer fresh_relay(relay_key, public_key_of(client_key), 0x3000, t0);
  auto response = fresh_relay.sent(fresh_relay.receive(fresh_client.initiation(t0), t0));
  fresh_relay.receive(fresh_client.sent(fresh_client.receive(response, t0)), t0);
  auto t3 = t0 + 121s;
  EXPECT_TRUE(fresh_client.tick(t3).empty());
  fresh_client.seal(ipv4_packet(40, 3), t3);
  EXPECT_EQ(type_of(fresh_client.tick(t3 + 250ms)), 1);
  // The responder never re-keys by age.
  fresh_relay.seal(ipv4_packet(40, 3), t3);
  EXPECT_NE(type_of(fresh_relay.tick(t3 + 250ms)), 1);
}

TEST_F(Engines, PersistentKeepalive) {
  Peer keeper(client_key, public_key_of(relay_key), 0x4000, t0, 100, 25s);
  auto response = relay.sent(relay.receive(keeper.initiation(t0), t0));
  keeper.receive(response, t0);  // sends the confirming keepalive at t0
  EXPECT_TRUE(keeper.tick(t0 + 24s).empty());
  EXPECT_EQ(keeper.tick(t0 + 25s).size(), kDataOverhead);
  EXPECT_TRUE(keeper.tick(t0 + 26s).empty());
  EXPECT_TRUE(keeper.tick(t0 + 49s).empty());
  EXPECT_EQ(keeper.tick(t0 + 50s).size(), kDataOverhead);
}

TEST_F(Engines, HoldsPacketsUntilASessionExists) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(client.engine.encapsulate(ipv4_packet(40 + i, i), client.out, t0).action,
              WgAction::Done);
  }
  // The handshake is asked for at the next tick.
  auto init = client.tick(t0 + 250ms);
  ASSERT_EQ(type_of(init), 1);
  auto response = relay.sent(relay.receive(init, t0 + 250ms));
  // The first held packet confirms the session; the rest follow.
  std::vector<Buffer> delivered;
  auto r = client.receive(response, t0 + 300ms);
  while (r.action == WgAction::WriteToNetwork) {
    auto got = relay.receive(client.sent(r), t0 + 300ms);
    EXPECT_EQ(got.action, WgAction::WriteToTunnel);
    delivered.emplace_back(relay.out.begin(), relay.out.begin() + got.size);
    r = client.engine.next_held(client.out, t0 + 300ms);
  }
  ASSERT_EQ(delivered.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(delivered[i], ipv4_packet(40 + i, i));
}

TEST_F(Engines, CookieReplyUnderLoad) {
  Peer busy(relay_key, public_key_of(client_key), 0x7000, t0, /*limit=*/1);
  ASSERT_EQ(type_of(busy.sent(busy.receive(client.initiation(t0), t0))), 2);
  // Over the limit within the same second: a cookie reply instead of a response.
  auto t1 = t0 + 100ms;
  auto reply = busy.sent(busy.receive(client.initiation(t1), t1));
  ASSERT_EQ(type_of(reply), 3);
  EXPECT_EQ(client.receive(reply, t1).action, WgAction::Done);
  // The next initiation carries mac2 from the cookie and gets through.
  auto t2 = t0 + 200ms;
  auto init = client.initiation(t2);
  EXPECT_NE(Buffer(init.end() - 16, init.end()), Buffer(16, 0));
  auto response = busy.sent(busy.receive(init, t2));
  ASSERT_EQ(type_of(response), 2);
  EXPECT_EQ(client.receive(response, t2).action, WgAction::WriteToNetwork);
  EXPECT_TRUE(client.engine.has_session());
  // A cookie reply nobody asked for is refused.
  EXPECT_EQ(client.receive(reply, t2).error, WgError::UnknownIndex);
}

TEST_F(Engines, SessionsExpire) {
  handshake(t0);
  auto stale = relay.seal(ipv4_packet(40, 1), t0 + 179s);
  EXPECT_EQ(client.receive(stale, t0 + 180s).error, WgError::InvalidData);
  // No usable session: packets are held and a handshake is asked for.
  EXPECT_EQ(client.engine.encapsulate(ipv4_packet(40, 1), client.out, t0 + 181s).action,
            WgAction::Done);
  // After three reject periods without a new session every key is erased.
  Peer quiet(client_key, public_key_of(relay_key), 0x6000, t0);
  Peer quiet_relay(relay_key, public_key_of(client_key), 0x6100, t0);
  quiet.receive(quiet_relay.sent(quiet_relay.receive(quiet.initiation(t0 + 1s), t0 + 1s)), t0 + 1s);
  EXPECT_EQ(quiet.engine.update_timers(quiet.out, t0 + 1s + kZeroKeysAfter).error,
            WgError::ConnectionExpired);
  EXPECT_FALSE(quiet.engine.has_session());
}

}  // namespace
}  // namespace veskar::wg
