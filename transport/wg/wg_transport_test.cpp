/*
 * Runs the transport against a relay in the same process that answers through the project's own
 * engine over loopback sockets. A test's body and its relay are coroutines on one io_context, so
 * each advances only while the other is suspended, and waiting has to be done with co_await. The
 * fixture's run() starts both, closes the relay when the body ends and limits the whole to a
 * minute. The tests cover refused input, traffic and its byte counts, cancelled receives, bursts,
 * IPv6 and failing handshakes.
 */
#include "transport/wg/wg_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <vector>

#include "platform/base64.h"
#include "transport/wg/engine.h"

namespace veskar {
namespace {

using asio::experimental::as_tuple;
using udp = asio::ip::udp;
using Packet = std::vector<std::uint8_t>;

wg::SecretKey random_key() {
  wg::SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string key_text(std::span<const std::uint8_t> key) {
  return base64_encode(key);
}

// Fills in just the first header byte (version 4, five words) and the big-endian total length,
// which tells the packet from the padding behind it after decryption. A size of 300 gives the
// length bytes 0x01 and 0x2c. The size must be at least 4.
Packet ipv4_packet(std::size_t size, std::uint8_t fill) {
  Packet p(size, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

// A relay on loopback speaking WireGuard through our own engine as responder; it can ignore the
// first initiations it gets.
class LoopbackRelay {
 public:
  // Binds to port 0, so parallel test runs do not collide, and port() gives the number chosen.
  LoopbackRelay(asio::io_context& io, const wg::SecretKey& key, const wg::PublicKey& client,
                const asio::ip::address& address, int ignore_initiations = 0)
      : socket_(io, udp::endpoint(address, 0)),
        engine_(config(key, client), wg::Clock::now()),
        ignore_(ignore_initiations) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int initiations() const { return initiations_; }
  const std::vector<Packet>& received() const { return received_; }

  asio::awaitable<void> run() {
    std::vector<std::uint8_t> in(4096), out(4096);
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), client_,
                                                         as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The count rises only for a datagram with the size and type of an initiation. It is raised
      // before the comparison, so with `ignore_` at 2 the third initiation is the first to reach
      // the engine.
      if (n == wg::kInitiationSize && in[0] == 1 && ++initiations_ <= ignore_) continue;
      // A handshake answer goes back to the sender and a decrypted packet is kept for the test.
      // With other outcomes the loop just reads on.
      auto r = engine_.decapsulate(std::span(in).first(n), out, wg::Clock::now());
      if (r.action == wg::WgAction::WriteToNetwork) {
        socket_.send_to(asio::buffer(out.data(), r.size), client_);
      } else if (r.action == wg::WgAction::WriteToTunnel) {
        received_.emplace_back(out.begin(), out.begin() + r.size);
      }
    }
  }

  // Sends to whoever was heard last, so run() must have received something from the client first.
  void send_packet(const Packet& packet) {
    std::vector<std::uint8_t> out(4096);
    auto r = engine_.encapsulate(packet, out, wg::Clock::now());
    ASSERT_EQ(r.action, wg::WgAction::WriteToNetwork);
    socket_.send_to(asio::buffer(out.data(), r.size), client_);
  }
  void send_raw(const Packet& datagram) { socket_.send_to(asio::buffer(datagram), client_); }
  // Makes the pending receive in run() complete with an error, which ends that loop.
  void close() { socket_.close(); }

 private:
  // Static because the constructor calls it to build `engine_`, before the object is complete.
  static wg::WgConfig config(const wg::SecretKey& key, const wg::PublicKey& client) {
    wg::WgConfig c;
    c.private_key = key;
    c.peer_public_key = client;
    c.sender_index = 77;
    return c;
  }

  udp::socket socket_;
  udp::endpoint client_;
  wg::WgEngine engine_;
  int ignore_;
  int initiations_ = 0;
  std::vector<Packet> received_;
};

// Lets other tasks run until `done` holds (or 10 s pass).
asio::awaitable<void> until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
  }
}

class WgTransportTest : public ::testing::Test {
 protected:
  // Only the test's thread runs this context, so the relay's counters and packet list need no
  // lock.
  asio::io_context io;
  wg::SecretKey device_key = random_key();
  wg::SecretKey relay_key = random_key();

  TransportCredential credential() const {
    return TransportCredential::wire_guard(SecretString(key_text(device_key.reveal())));
  }
  Endpoint endpoint(const std::string& host, std::uint16_t port) const {
    Endpoint e;
    e.transport = TransportKind::wg;
    e.host = host;
    e.port = port;
    e.wg_public_key = key_text(wg::public_key_of(relay_key));
    return e;
  }

  // Runs `body` to completion on the test's io_context (with a relay task beside it, if any).
  void run(std::function<asio::awaitable<void>()> body, LoopbackRelay* relay = nullptr) {
    if (relay != nullptr) asio::co_spawn(io, relay->run(), asio::detached);
    bool finished = false;
    // The captures of a coroutine lambda live in the lambda, not in the coroutine. `body` is a
    // parameter of run(), which keeps them alive until run_for() has returned.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      finished = true;
      // Ends the relay's loop, so the context runs out of work and run_for() returns at once
      // instead of after the full minute.
      if (relay != nullptr) relay->close();
      // Thrown out of a handler, the exception passes through run_for() and reaches the test.
      if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(60));
    // Fails when the body was still waiting as the minute ran out.
    ASSERT_TRUE(finished);
  }
};

TEST(DecodeKey, AcceptsOnlyCanonicalBase64Of32Bytes) {
  // 32 bytes encode to 44 characters, the last one a padding sign. The 31-byte and 33-byte cases
  // below also give 44 characters, so the length of the text alone cannot tell a good key.
  const std::string good = base64_encode(Packet(32, 0x5a));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {" " + good, false},
      {good + "\n", false},
      {good.substr(0, good.size() - 1), false},  // padding missing
      {base64_encode(Packet(31, 1)), false},
      {base64_encode(Packet(33, 1)), false},
      {"", false},
      {std::string(good.size(), '-'), false},  // URL alphabet
  };
  for (const auto& c : cases) {
    auto key = decode_key(c.text);
    EXPECT_EQ(key.ok(), c.ok) << '"' << c.text << '"';
    if (!c.ok) {
      EXPECT_EQ(key.error().text(), "io: invalid WireGuard key");
    }
  }
}

TEST_F(WgTransportTest, RefusesBadEndpointsAndCredentialsInOrder) {
  // The first case has two faults, a foreign endpoint kind and a token credential. Its expected
  // text is that of the kind, which shows which check comes first.
  const auto token = TransportCredential::access_token(SecretString(std::string("token")));
  auto wrong_kind = endpoint("127.0.0.1", 1);
  wrong_kind.transport = TransportKind::wg_obfs;
  auto no_key = endpoint("127.0.0.1", 1);
  no_key.wg_public_key.reset();
  auto bad_key = endpoint("127.0.0.1", 1);
  bad_key.wg_public_key = "not a key";
  const auto bad_credential = TransportCredential::wire_guard(SecretString(std::string("x=")));
  struct Case {
    const char* name;
    Endpoint endpoint;
    TransportCredential credential;
    std::string error;
  } cases[] = {
      {"foreign kind before credential", wrong_kind, token,
       "endpoint does not support this transport"},
      {"access token", endpoint("127.0.0.1", 1), token, "authentication rejected by edge"},
      {"bad private key", endpoint("127.0.0.1", 1), bad_credential, "io: invalid WireGuard key"},
      {"no public key", no_key, credential(), "endpoint does not support this transport"},
      {"bad public key", bad_key, credential(), "io: invalid WireGuard key"},
  };
  WgTransport transport;
  EXPECT_EQ(transport.kind(), TransportKind::wg);
  for (auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto tunnel = co_await transport.connect(c.endpoint, c.credential);
      EXPECT_FALSE(tunnel.ok()) << c.name;
      if (!tunnel.ok()) {
        EXPECT_EQ(tunnel.error().text(), c.error) << c.name;
      }
    });
    // The context counts as stopped once it has run out of work, and without a restart the next
    // run() would return immediately.
    io.restart();
  }
}

TEST_F(WgTransportTest, CarriesPacketsOverLoopback) {
  LoopbackRelay relay(io, relay_key, wg::public_key_of(device_key),
                      asio::ip::make_address("127.0.0.1"));
  std::vector<int> hooked;
  // Starts as true, so the final check passes only if the hook really ran and saw an unconnected
  // socket.
  bool connected_in_hook = true;
  auto transport =
      WgTransport()
          .with_socket_hook(std::make_shared<const SocketFn>([&](int fd) {
            hooked.push_back(fd);
            sockaddr_storage peer{};
            socklen_t size = sizeof(peer);
            // getpeername fails on a socket without a peer, which shows that the hook is called
            // before connect.
            connected_in_hook = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
          }))
          // A resolver hook that knows nothing leads to the system's lookup of the literal.
          .with_resolver(std::make_shared<const ResolverFn>(
              [](const std::string&, std::uint16_t) { return std::optional<SocketAddress>(); }));
  EXPECT_EQ(transport.describe(), "WgTransport { socket_hook=true resolver=true }");

  run(
      [&]() -> asio::awaitable<void> {
        auto connected =
            co_await transport.connect(endpoint("127.0.0.1", relay.port()), credential());
        // The fatal ASSERT macros use a plain return, which a coroutine does not allow. Hence
        // EXPECT followed by co_return.
        EXPECT_TRUE(connected.ok());
        if (!connected.ok()) co_return;
        auto tunnel = std::move(connected).value();
        EXPECT_EQ(tunnel->stats().tx_bytes, 0u);  // the handshake is not counted
        EXPECT_EQ(tunnel->stats().rx_bytes, 0u);
        EXPECT_TRUE(tunnel->stats().rtt_ms.has_value());
        EXPECT_EQ(tunnel->mtu(), 1280);
        EXPECT_TRUE(tunnel->assigned_addresses().empty());
        EXPECT_EQ(tunnel->migrator(), nullptr);
        EXPECT_EQ(tunnel->peer_addr(), IpAddress::parse("127.0.0.1"));

        for (std::uint8_t i = 0; i < 5; ++i) {
          auto sent = co_await tunnel->send(ipv4_packet(100 + i, i));
          EXPECT_TRUE(sent.ok());
        }
        // Sizes 100 to 104 all pad to 112, and header and tag add 16 bytes each: five times 144 is
        // 720.
        EXPECT_EQ(tunnel->stats().tx_bytes, 5u * (32 + 112));
        co_await until([&] { return relay.received().size() == 5; });

        // Foreign datagrams are ignored but counted; the packet behind them arrives.
        relay.send_raw(Packet{0xde, 0xad});
        relay.send_packet(ipv4_packet(300, 9));
        std::vector<std::uint8_t> buffer(2000);
        auto n = co_await tunnel->recv(buffer);
        EXPECT_TRUE(n.ok());
        if (n.ok()) {
          // The 300 bytes were padded to 304 on the way. The equal length shows that the padding
          // has been cut off again.
          EXPECT_EQ(Packet(buffer.begin(), buffer.begin() + *n), ipv4_packet(300, 9));
        }
        // A buffer shorter than the packet gets its first bytes.
        relay.send_packet(ipv4_packet(300, 8));
        std::vector<std::uint8_t> small(50);
        auto cut = co_await tunnel->recv(small);
        EXPECT_EQ(cut.value_or(0), 50u);
        const Packet expected = ipv4_packet(300, 8);
        EXPECT_EQ(Packet(small.begin(), small.end()),
                  Packet(expected.begin(), expected.begin() + 50));
        // Two stray bytes plus two messages of 336 make 674. The packet cut to 50 bytes still
        // counts in full.
        EXPECT_EQ(tunnel->stats().rx_bytes, 2u + 2 * (32 + 304));

        // The fast path finds nothing and does not block.
        EXPECT_FALSE(tunnel->try_recv(buffer).has_value());
      },
      &relay);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_FALSE(connected_in_hook);
  ASSERT_EQ(relay.received().size(), 5u);
  // The last packet sent has i = 4, hence 104 bytes filled with 4.
  EXPECT_EQ(relay.received()[4], ipv4_packet(104, 4));
}

TEST_F(WgTransportTest, AbandonedRecvLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  LoopbackRelay relay(io, relay_key, wg::public_key_of(device_key),
                      asio::ip::make_address("127.0.0.1"));
  WgTransport transport;
  run(
      [&]() -> asio::awaitable<void> {
        auto connected =
            co_await transport.connect(endpoint("127.0.0.1", relay.port()), credential());
        EXPECT_TRUE(connected.ok());
        if (!connected.ok()) co_return;
        auto tunnel = std::move(connected).value();
        std::vector<std::uint8_t> buffer(2000);
        asio::steady_timer other_event(co_await asio::this_coro::executor);
        // As the core does: recv raced against other events and abandoned when they win.
        for (int i = 0; i < 20; ++i) {
          other_event.expires_after(std::chrono::milliseconds(2));
          // When one side finishes, the operator cancels the other and waits for it to end, so
          // `buffer` is free again for the next round.
          auto winner = co_await (tunnel->recv(buffer) ||
                                  other_event.async_wait(as_tuple(asio::use_awaitable)));
          // Index 1 is the timer. The relay has sent no packet yet, so recv has nothing to deliver
          // and must lose.
          EXPECT_EQ(winner.index(), 1u);
        }
        relay.send_packet(ipv4_packet(80, 3));
        // After twenty cancelled receives the tunnel still has to deliver the next packet, and in
        // full.
        auto n = co_await tunnel->recv(buffer);
        EXPECT_EQ(n.value_or(0), 80u);
      },
      &relay);
}

// Bursts larger than a chunk, read ahead while earlier chunks are being opened: every packet
// arrives once and in the order sent, through both ways the core takes packets.
TEST_F(WgTransportTest, DeliversBurstsWholeAndInOrder) {
  constexpr int kRounds = 6;
  constexpr int kPerRound = 100;  // over three chunks; fits the socket's receive buffer
  LoopbackRelay relay(io, relay_key, wg::public_key_of(device_key),
                      asio::ip::make_address("127.0.0.1"));
  WgTransport transport;
  auto packet_of = [](int n) {
    // The sizes run from 200 to 499 so that neighbours differ. The number goes big-endian into the
    // two bytes behind the 20-byte IP header, since 600 packets do not fit in one byte: 258 gives
    // 1 and 2.
    Packet p = ipv4_packet(200 + n % 300, 0);
    p[20] = static_cast<std::uint8_t>(n >> 8);
    p[21] = static_cast<std::uint8_t>(n);
    return p;
  };
  std::vector<int> got;
  run(
      [&]() -> asio::awaitable<void> {
        auto connected =
            co_await transport.connect(endpoint("127.0.0.1", relay.port()), credential());
        EXPECT_TRUE(connected.ok());
        if (!connected.ok()) co_return;
        auto tunnel = std::move(connected).value();
        // The relay sends once the session is confirmed by a message from us.
        EXPECT_TRUE((co_await tunnel->send(ipv4_packet(60, 1))).ok());
        co_await until([&] { return relay.received().size() == 1; });
        std::vector<std::uint8_t> buffer(2000);
        int sent = 0;
        for (int round = 0; round < kRounds; ++round) {
          // Nothing is awaited in this loop, so the whole burst is queued before the tunnel gets
          // to read.
          for (int i = 0; i < kPerRound; ++i) relay.send_packet(packet_of(sent++));
          // Each burst is drained before the next is sent. This keeps the socket's queue at one
          // round, because a datagram dropped on overflow would leave this loop waiting for a
          // packet that never comes.
          while (got.size() < static_cast<std::size_t>(sent)) {
            // The fast path while it has packets, recv when it has none.
            auto n = tunnel->try_recv(buffer);
            if (!n) {
              auto r = co_await tunnel->recv(buffer);
              EXPECT_TRUE(r.ok());
              if (!r.ok()) co_return;
              n = *r;
            }
            const Packet p(buffer.begin(), buffer.begin() + *n);
            const int seq = p[20] << 8 | p[21];
            // Rebuilds the expected packet from the number found in it, which checks its size and
            // its content together.
            EXPECT_EQ(p, packet_of(seq));
            got.push_back(seq);
          }
        }
        // A packet left over here would be a duplicate.
        EXPECT_FALSE(tunnel->try_recv(buffer).has_value());
      },
      &relay);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds * kPerRound));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
}

TEST_F(WgTransportTest, Ipv6RelayGetsASocketBoundToAny6) {
  LoopbackRelay relay(io, relay_key, wg::public_key_of(device_key), asio::ip::make_address("::1"));
  sockaddr_storage bound{};
  auto transport = WgTransport().with_socket_hook(std::make_shared<const SocketFn>([&](int fd) {
    // Taken while the socket is bound but not connected. After connect() the kernel would report
    // the source address it chose instead of the unspecified one.
    socklen_t size = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  }));
  run(
      [&]() -> asio::awaitable<void> {
        auto tunnel = co_await transport.connect(endpoint("::1", relay.port()), credential());
        EXPECT_TRUE(tunnel.ok());
        if (tunnel.ok()) {
          EXPECT_EQ((*tunnel)->peer_addr(), IpAddress::parse("::1"));
        }
      },
      &relay);
  // The cast below is valid only for this address family, so the test stops here on another one.
  ASSERT_EQ(bound.ss_family, AF_INET6);
  const auto& six = reinterpret_cast<const sockaddr_in6&>(bound);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr));
}

TEST_F(WgTransportTest, HandshakeAttempts) {
  // ignored: initiations the relay drops; ok: whether connect succeeds; sent: initiations seen.
  struct Case {
    int ignored;
    bool ok;
    int sent;
  } cases[] = {{2, true, 3}, {100, false, 5}};
  for (const auto& c : cases) {
    // A new relay for each case starts with its count at zero and an engine that has no session.
    LoopbackRelay relay(io, relay_key, wg::public_key_of(device_key),
                        asio::ip::make_address("127.0.0.1"), c.ignored);
    WgTransport transport;
    run(
        [&]() -> asio::awaitable<void> {
          auto tunnel =
              co_await transport.connect(endpoint("127.0.0.1", relay.port()), credential());
          EXPECT_EQ(tunnel.ok(), c.ok) << c.ignored;
          if (!tunnel.ok()) {
            EXPECT_EQ(tunnel.error().text(), "handshake timed out");
          }
        },
        &relay);
    EXPECT_EQ(relay.initiations(), c.sent) << c.ignored;
    io.restart();
  }
}

TEST_F(WgTransportTest, ClosedRelayPortIsUnreachable) {
  // Nothing listens: the kernel's port-unreachable answer fails the handshake's receive.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel picked this port as free, so once the probe is closed a datagram sent to it should
  // find no listener.
  const auto port = probe.local_endpoint().port();
  probe.close();
  WgTransport transport;
  run([&]() -> asio::awaitable<void> {
    auto tunnel = co_await transport.connect(endpoint("127.0.0.1", port), credential());
    EXPECT_FALSE(tunnel.ok());
    if (!tunnel.ok()) {
      // The text differs from that of a handshake timeout, so the test tells a reported network
      // error from five unanswered attempts.
      EXPECT_EQ(tunnel.error().text(), "network unreachable or blocked");
    }
  });
}

}  // namespace
}  // namespace veskar
