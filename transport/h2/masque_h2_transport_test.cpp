// The HTTP/2 MASQUE transport against the lab relay on loopback (echo mode: the relay sends every
// packet back): connect outcomes, framing, counters and the relay's scripted faults.
#include "transport/h2/masque_h2_transport.h"

#include <gtest/gtest.h>

#include "lab/relay/relay.h"

namespace veskar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

constexpr const char* kGoodToken = "good-token";

// The relay and the transport share one io_context on the test's thread, so neither makes progress
// except inside run(). io_ is declared first and therefore destroyed last, after the relay that
// uses it.
class MasqueH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = lab::TestCa::create("Lab Test CA");
    ASSERT_TRUE(ca.ok()) << ca.error();
    ca_ = std::make_unique<lab::TestCa>(std::move(ca).value());
    relay_ = start_relay("127.0.0.1");
    ASSERT_TRUE(relay_);
  }

  // Port 0 lets the system pick a free port, which tests read back through port(). The certificate
  // names relay.lab and both loopback addresses, so connecting by name or by literal can verify.
  // Returns null if the relay does not start.
  std::shared_ptr<lab::Relay> start_relay(const char* address) {
    auto identity = ca_->issue_server({"relay.lab"}, {"127.0.0.1", "::1"});
    EXPECT_TRUE(identity.ok());
    lab::RelayConfig config;
    config.listen = {asio::ip::make_address(address), 0};
    config.identity = std::move(identity).value();
    config.token_check = [](std::string_view token) { return token == kGoodToken; };
    auto relay = lab::Relay::start(io_, std::move(config));
    EXPECT_TRUE(relay.ok()) << (relay.ok() ? "" : relay.error());
    return relay.ok() ? std::move(relay).value() : nullptr;
  }

  // With `trust_lab` false the lab CA is left out of the roots, so the relay's certificate cannot
  // be verified.
  MasqueH2Transport transport(bool trust_lab = true) {
    auto config = tls::client_config(
        trust_lab ? tls::RootStore{false, {ca_->cert_pem()}} : tls::RootStore{true, {}}, "h2");
    EXPECT_TRUE(config.ok());
    return MasqueH2Transport(std::move(config).value());
  }

  // Uses the port of the fixture's relay whatever the host; tests aiming at another port build
  // their Endpoint themselves.
  Endpoint endpoint(std::string host = "relay.lab", TransportKind kind = TransportKind::masque_h2) {
    return Endpoint{kind, std::move(host), relay_->port(), std::nullopt, std::nullopt, {}};
  }

  // Resolves relay.lab to the relay on loopback, as the core's hook does from `addrs`.
  ResolverHook loopback_resolver() {
    // The port is copied into the hook, so the hook does not depend on the fixture's members
    // later.
    const auto port = relay_->port();
    return std::make_shared<const ResolverFn>(
        [port](const std::string& host, std::uint16_t) -> std::optional<SocketAddress> {
          if (host != "relay.lab") return std::nullopt;
          return SocketAddress{*IpAddress::parse("127.0.0.1"), port};
        });
  }

  // Runs `op` on the test's io_context until it finishes.
  template <class T>
  T run(asio::awaitable<T> op) {
    // An optional lets T go without a default constructor and doubles as the sign that the
    // operation has finished.
    std::optional<T> out;
    // The operation is passed as a parameter, so it is moved into the coroutine's own frame. The
    // lambda stays a local because the coroutine refers to `out` through it.
    auto body = [&](asio::awaitable<T> inner) -> asio::awaitable<void> {
      out.emplace(co_await std::move(inner));
    };
    asio::co_spawn(io_, body(std::move(op)), asio::detached);
    // Well above the transport's six-second connect deadline, so a connect that times out still
    // finishes normally here.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out && std::chrono::steady_clock::now() < give_up) {
      // The running relay can keep the io_context supplied with work, so a plain run() might not
      // return. Short slices let the loop look at `out` again at least every 50 ms or so.
      io_.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(out) << "operation did not finish";
    return std::move(*out);
  }

  ConnectResult connect(const Transport& t, const Endpoint& e,
                        const TransportCredential& c = TransportCredential::access_token(
                            SecretString(std::string(kGoodToken)))) {
    auto& transport = const_cast<Transport&>(t);
    return run(transport.connect(e, c));
  }

  // Sends one packet and receives one. `got` is filled with zeros to the buffer size first and not
  // trimmed afterwards, so for a short packet compare only the number of bytes returned.
  Result<std::size_t, TransportError> echo(Tunnel& tunnel, const Bytes& packet,
                                           std::size_t buffer_size, Bytes& got) {
    auto sent = run(tunnel.send(packet));
    if (!sent.ok()) return err(sent.error());
    got.assign(buffer_size, 0);
    return run(tunnel.recv(got));
  }

  asio::io_context io_;
  std::unique_ptr<lab::TestCa> ca_;
  std::shared_ptr<lab::Relay> relay_;
};

// Takes a plain function pointer, to which a lambda without captures converts, so a case table can
// set one fault inline and leave the rest at their defaults.
lab::RelayFaults faults(void (*set)(lab::RelayFaults&)) {
  lab::RelayFaults f;
  set(f);
  return f;
}

// Fills the packet with a pattern in which shifted or lost bytes show: after the first byte come
// 8, 15, 22 and so on, modulo 256. The first byte is 0x45, an IPv4 header of five words. Size 0
// gives an empty packet.
Bytes packet_of(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (size > 0) p[0] = 0x45;
  return p;
}

TEST_F(MasqueH2Test, OpensTunnelThatCarriesPackets) {
  auto t = transport().with_resolver(loopback_resolver());
  int hooked_fd = -1;
  t = std::move(t).with_socket_hook(
      std::make_shared<const SocketFn>([&](int fd) { hooked_fd = fd; }));
  EXPECT_EQ(t.describe(), "MasqueH2Transport { socket_hook=true resolver=true }");
  EXPECT_EQ(t.kind(), TransportKind::masque_h2);

  auto tunnel = connect(t, endpoint());
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  // The descriptor starts at -1, so this shows that the hook ran with a real socket.
  EXPECT_GE(hooked_fd, 0);
  auto& tun = *tunnel.value();
  EXPECT_EQ(tun.assigned_addresses(),
            (std::vector<AssignedAddress>{{*IpAddress::parse("10.99.0.2"), 32}}));
  EXPECT_EQ(tun.peer_addr(), IpAddress::parse("127.0.0.1"));
  EXPECT_EQ(tun.mtu(), 1280);
  EXPECT_EQ(tun.migrator(), nullptr);
  // Taken as a baseline because the capsules received during connect are counted too, and their
  // total is not fixed here.
  const auto rx_after_connect = tun.stats().rx_bytes;
  EXPECT_GT(rx_after_connect, 0u);  // the assignment and the route advertisement

  // A 100-byte packet is a 104-byte capsule: 0x00, 0x40 0x65, 0x00, packet.
  Bytes got;
  auto n = echo(tun, packet_of(100), 2048, got);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n.value(), 100u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), packet_of(100));
  // The counters include capsule framing. The length 0x40 0x65 is a two-byte integer of value 101,
  // one context byte plus 100 packet bytes; with one type byte and two length bytes that makes 104
  // each way.
  TunnelStats want{104, rx_after_connect + 104, std::nullopt, 0, 0};
  EXPECT_EQ(tun.stats(), want);

  // A longer packet is cut to the buffer; an empty one arrives as an empty packet.
  const Bytes big = packet_of(1500);
  n = echo(tun, big, 1280, got);
  ASSERT_TRUE(n.ok());
  // The rest of the 1,500-byte packet is discarded: the next receive gives the empty packet and
  // not the remaining 220 bytes.
  EXPECT_EQ(n.value(), 1280u);
  EXPECT_EQ(got, Bytes(big.begin(), big.begin() + 1280));
  n = echo(tun, Bytes{}, 64, got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  EXPECT_NE(tun.describe().find("MasqueTunnel"), std::string::npos);
}

TEST_F(MasqueH2Test, ResponseStatusDecidesTheOutcome) {
  struct Case {
    int status;
    TransportError::Kind kind;
  };
  // The table includes 204 to show that a 2xx status alone is not enough for a tunnel here.
  const Case cases[] = {
      {401, TransportError::AuthRejected}, {403, TransportError::AuthRejected},
      {405, TransportError::AuthRejected}, {407, TransportError::AuthRejected},
      {501, TransportError::Unsupported},  {402, TransportError::Unreachable},
      {404, TransportError::Unreachable},  {406, TransportError::Unreachable},
      {500, TransportError::Unreachable},  {204, TransportError::Unreachable},
  };
  auto t = transport().with_resolver(loopback_resolver());
  for (const auto& c : cases) {
    lab::RelayFaults f;
    f.status = c.status;
    // Set before the connect, so that the new connection meets this status.
    relay_->set_faults(f);
    auto result = connect(t, endpoint());
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_EQ(relay_->counters().tunnels_opened, 0u);
}

TEST_F(MasqueH2Test, RefusedOrMalformedTokenNeverOpensATunnel) {
  auto t = transport().with_resolver(loopback_resolver());
  auto refused = connect(t, endpoint(),
                         TransportCredential::access_token(SecretString(std::string("forged"))));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "authentication rejected by edge");
  // Sets the count that the malformed token is measured against: it must still be 1 afterwards,
  // which shows that the second request never reached the relay.
  EXPECT_EQ(relay_->counters().requests_refused, 1u);

  // A line feed cannot go into a header: refused before any request is sent.
  auto malformed = connect(
      t, endpoint(), TransportCredential::access_token(SecretString(std::string("good\ntoken"))));
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind, TransportError::AuthRejected);
  EXPECT_EQ(relay_->counters().requests_refused, 1u);
  EXPECT_EQ(relay_->counters().tunnels_opened, 0u);
}

TEST_F(MasqueH2Test, RefusesWrongKindOrCredentialBeforeTheNetwork) {
  auto t = transport();
  int hooked = 0;
  // The hook runs as soon as a socket exists, so a count of zero at the end proves that both calls
  // returned before opening one.
  t = std::move(t).with_socket_hook(std::make_shared<const SocketFn>([&](int) { ++hooked; }));
  const auto wg = TransportCredential::wire_guard(SecretString(std::string("key")));
  // Both the kind and the credential are wrong here; getting Unsupported shows that the kind is
  // checked first.
  EXPECT_EQ(connect(t, endpoint("relay.lab", TransportKind::masque_h3), wg).error().kind,
            TransportError::Unsupported);
  EXPECT_EQ(connect(t, endpoint(), wg).error().kind, TransportError::AuthRejected);
  EXPECT_EQ(hooked, 0);
}

TEST_F(MasqueH2Test, MisbehavingRelays) {
  struct Case {
    const char* name;
    lab::RelayFaults faults;
    TransportError::Kind kind;
  };
  // The first case gets through the HTTP/2 response and fails while waiting for addresses; the
  // ALPN cases end right after the TLS handshake, before any HTTP/2 frame is sent.
  const Case cases[] = {
      {"stream closed before any address", faults([](auto& f) { f.close_early = true; }),
       TransportError::Unreachable},
      {"ALPN http/1.1", faults([](auto& f) { f.alpn = "http/1.1"; }), TransportError::Unsupported},
      {"no ALPN", faults([](auto& f) { f.alpn = ""; }), TransportError::Unsupported},
  };
  auto t = transport().with_resolver(loopback_resolver());
  for (const auto& c : cases) {
    relay_->set_faults(c.faults);
    auto result = connect(t, endpoint());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
}

TEST_F(MasqueH2Test, EarlyDatagramIsDroppedAndOversizeCapsuleEndsRecv) {
  auto t = transport().with_resolver(loopback_resolver());
  relay_->set_faults(faults([](auto& f) { f.early_datagram = true; }));
  auto tunnel = connect(t, endpoint());
  ASSERT_TRUE(tunnel.ok());
  Bytes got;
  auto n = echo(*tunnel.value(), packet_of(60), 1500, got);
  ASSERT_TRUE(n.ok());
  // An early datagram that had been kept would have been returned first, in place of the 60-byte
  // echo.
  EXPECT_EQ(n.value(), 60u);

  // Needs a new connection. That connect must still succeed, which places the failure in recv()
  // and not in the address wait.
  relay_->set_faults(faults([](auto& f) { f.oversize_capsule = true; }));
  tunnel = connect(t, endpoint());
  ASSERT_TRUE(tunnel.ok());
  got.assign(1500, 0);
  auto r = run(tunnel.value()->recv(got));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "io: capsule value of 65552 bytes exceeds limit");
}

// The relay accepts the request but sends no address, so the attempt is still waiting when the
// deadline ends it. This test therefore takes the full six seconds.
TEST_F(MasqueH2Test, NoAddressAssignmentTimesOut) {
  auto t = transport().with_resolver(loopback_resolver());
  relay_->set_faults(faults([](auto& f) { f.no_address_assign = true; }));
  auto result = connect(t, endpoint());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "handshake timed out");
}

TEST_F(MasqueH2Test, Ipv6LiteralHostsConnect) {
  auto v6_relay = start_relay("::1");
  if (!v6_relay) GTEST_SKIP() << "no IPv6 loopback";
  auto t = transport();
  // Both spellings must reach the same address. No resolver hook is set, so the literals are
  // handled without one.
  for (const char* host : {"::1", "[::1]"}) {
    Endpoint e{TransportKind::masque_h2, host, v6_relay->port(), std::nullopt, std::nullopt, {}};
    auto tunnel = connect(t, e);
    ASSERT_TRUE(tunnel.ok()) << host << ": " << tunnel.error().text();
    EXPECT_EQ(tunnel.value()->peer_addr(), IpAddress::parse("::1"));
  }
}

TEST_F(MasqueH2Test, UnreachableRelays) {
  // Not trusted: the lab CA is not among the system's roots.
  auto untrusting = transport(false).with_resolver(loopback_resolver());
  // The TCP connection succeeds and the certificate check fails; connect() reports a failed
  // handshake as Unreachable as well.
  EXPECT_EQ(connect(untrusting, endpoint()).error().kind, TransportError::Unreachable);

  // Nobody listens.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto t = transport();
  Endpoint e{TransportKind::masque_h2, "127.0.0.1", port, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(connect(t, e).error().kind, TransportError::Unreachable);

  // A host that can be no TLS server name.
  auto named = transport().with_resolver(std::make_shared<const ResolverFn>(
      [&](const std::string&, std::uint16_t) -> std::optional<SocketAddress> {
        // Answers for every host, so "bad host" gets past the lookup and reaches the server name
        // check. The usual loopback resolver would reject it earlier, as Unreachable.
        return SocketAddress{*IpAddress::parse("127.0.0.1"), relay_->port()};
      }));
  EXPECT_EQ(connect(named, endpoint("bad host")).error().kind, TransportError::Unsupported);
}

}  // namespace
}  // namespace veskar
