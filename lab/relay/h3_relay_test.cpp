// The lab relay over HTTP/3 against our MASQUE over HTTP/3 transport on loopback: token check,
// faults, packets echoed both ways, and a client migration seen by the relay.
#include "lab/relay/h3_relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "transport/h3/masque_h3_transport.h"
#include "transport/h3/masque_h3_tunnel.h"

namespace veskar::lab {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kGoodToken = "good-token";

// Runs relay and client on one io_context in one thread, so neither makes progress outside run()
// or a direct io.run_for(). It sets no TUN, which makes the relay echo packets.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<H3Relay> relay;
  std::shared_ptr<const tls::ClientConfig> tls;

  explicit Fixture(RelayFaults faults = {}) {
    auto ca = TestCa::create("veskar test CA");
    RelayConfig config;
    config.identity = *ca->issue_server({"relay.test"}, {"127.0.0.1"});
    config.token_check = [](std::string_view token) { return token == kGoodToken; };
    config.faults = faults;
    relay = *H3Relay::start(io, std::move(config));
    tls = *tls::client_config(tls::RootStore{false, {ca->cert_pem()}}, "h3");
  }

  // Drives the io_context until `body` finishes or the limit passes. An empty result means a
  // timeout, which connect() and echo() turn into an error.
  template <class T>
  std::optional<T> run(asio::awaitable<T> body, std::chrono::seconds limit = 20s) {
    // Shared with the coroutine, which may still be suspended after a timeout and must not write
    // into a frame that is gone.
    auto result = std::make_shared<std::optional<T>>();
    // An io_context that ran out of work in an earlier call stays stopped until restarted, and
    // run_for would return at once.
    io.restart();
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine's frame. The lambda object itself dies at the end of this statement, and captures
    // would die with it.
    asio::co_spawn(
        io,
        [](asio::awaitable<T> b, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(b));
        }(std::move(body), result),
        asio::detached);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*result && std::chrono::steady_clock::now() < until) io.run_for(20ms);
    return std::move(*result);
  }

  Result<std::unique_ptr<Tunnel>, TransportError> connect(
      std::string token = std::string(kGoodToken)) {
    auto transport = std::make_shared<MasqueH3Transport>(tls);
    Endpoint e{TransportKind::masque_h3, "127.0.0.1", relay->port(), {}, {}, {}};
    auto r = run(
        [](std::shared_ptr<MasqueH3Transport> t, Endpoint e,
           std::string token) -> asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> {
          co_return co_await t->connect(e, TransportCredential::access_token(SecretString(token)));
        }(transport, e, std::move(token)));
    if (!r) return err(TransportError::io("test timed out"));
    return std::move(*r);
  }

  // The packet is copied into the coroutine, but the tunnel and the buffer are only referred to,
  // so the caller must keep both alive.
  Result<std::size_t, TransportError> echo(Tunnel& t, const Bytes& packet,
                                           std::span<std::uint8_t> buf) {
    auto r =
        run([](Tunnel& t, Bytes p,
               std::span<std::uint8_t> b) -> asio::awaitable<Result<std::size_t, TransportError>> {
          if (auto sent = co_await t.send(p); !sent) co_return err(sent.error());
          co_return co_await t.recv(b);
        }(t, packet, buf));
    if (!r) return err(TransportError::io("test timed out"));
    return *r;
  }
};

TEST(H3Relay, OpensTunnelsForGoodTokensAndEchoesPackets) {
  Fixture f;
  auto tunnel = f.connect();
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  // One address only, because the fixture sets no IPv6 pool. It is the pool's start plus 2, as
  // this is the relay's first client.
  ASSERT_EQ((*tunnel)->assigned_addresses().size(), 1u);
  EXPECT_EQ((*tunnel)->assigned_addresses()[0].address, IpAddress::parse("10.99.0.2"));
  std::vector<std::uint8_t> buffer(1280);
  // The largest size fills the whole buffer. Whether a packet travels as a datagram or as a
  // capsule, its length must come back unchanged.
  for (std::size_t size : {40u, 1000u, 1280u}) {
    auto n = f.echo(**tunnel, Bytes(size, 0x45), buffer);
    ASSERT_TRUE(n.ok()) << size;
    EXPECT_EQ(*n, size);
  }
  EXPECT_EQ(f.relay->counters().tunnels_opened, 1u);

  // A new connection to the same relay, so the refusal comes from the token and not from the limit
  // of one tunnel per connection.
  auto refused = f.connect("bad-token");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TransportError::AuthRejected);
  EXPECT_EQ(f.relay->counters().requests_refused, 1u);
}

TEST(H3Relay, Faults) {
  RelayFaults status;
  status.status = 501;
  RelayFaults close_early;
  close_early.close_early = true;
  RelayFaults wrong_alpn;
  wrong_alpn.alpn = "h2";
  // The client must tell a 501 answer (Unsupported) from a stream that ends early or a failed ALPN
  // agreement (both Unreachable).
  const std::pair<RelayFaults, TransportError> cases[] = {
      {status, {TransportError::Unsupported, {}}},
      {close_early, {TransportError::Unreachable, {}}},
      {wrong_alpn, {TransportError::Unreachable, {}}},
  };
  // Each case gets its own relay, because the ALPN is fixed when the relay starts.
  for (const auto& [faults, expected] : cases) {
    Fixture f(faults);
    auto tunnel = f.connect();
    ASSERT_FALSE(tunnel.ok());
    EXPECT_EQ(tunnel.error(), expected) << tunnel.error().text();
  }
  RelayFaults oversize;
  oversize.oversize_capsule = true;
  Fixture f(oversize);
  auto tunnel = f.connect();
  ASSERT_TRUE(tunnel.ok());
  std::vector<std::uint8_t> buffer(1280);
  // The assignment precedes the oversize header, so connecting succeeds and the error shows only
  // on the first read.
  auto r =
      f.run([](Tunnel& t,
               std::span<std::uint8_t> b) -> asio::awaitable<Result<std::size_t, TransportError>> {
        co_return co_await t.recv(b);
      }(**tunnel, buffer));
  ASSERT_TRUE(r && !r->ok());
  // The relay sends just the header announcing 65,552 bytes and never the value, so the client has
  // to refuse on the length alone instead of waiting for the rest.
  EXPECT_EQ(r->error().text(), "io: capsule value of 65552 bytes exceeds limit");
}

TEST(H3Relay, FollowsAClientThatMigrates) {
  Fixture f;
  auto tunnel = f.connect();
  ASSERT_TRUE(tunnel.ok());
  f.io.run_for(100ms);  // the handshake is confirmed before a client may move
  auto moved =
      f.run([](std::shared_ptr<Migrator> m) -> asio::awaitable<Result<void, TransportError>> {
        co_return co_await m->migrate();
      }((*tunnel)->migrator()));
  ASSERT_TRUE(moved && moved->ok());
  std::vector<std::uint8_t> buffer(1280);
  // The echo shows that packets still pass both ways through the same tunnel after the move; the
  // relay's count is read after it.
  auto n = f.echo(**tunnel, Bytes(100, 0x45), buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(f.relay->migrations(), 1u);
}

}  // namespace
}  // namespace veskar::lab
