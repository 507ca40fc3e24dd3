// MASQUE over HTTP/3 against a scripted relay on loopback built on our HTTP/3 server side: the
// request, the status table, the token check, datagram and capsule paths, the address wait,
// stream end, migration and the close on drop.
#include "transport/h3/masque_h3_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <functional>

#include "lab/pki.h"
#include "lab/tls_server.h"
#include "transport/capsule/capsule.h"
#include "transport/capsule/h3dgram.h"
#include "transport/h3/h3_migrator.h"
#include "transport/h3/masque_h3_tunnel.h"
#include "transport/h3/server_connection.h"
#include "transport/quic/client_endpoint.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the scripted relay does with a CONNECT-IP request.
struct Script {
  // Any other status ends the stream with the response, and the rest of the script is skipped.
  int status = 200;
  std::vector<AddressEntry> assign = {{1, *IpAddress::parse("10.64.0.2"), 32},
                                      {1, *IpAddress::parse("fd00::2"), 128}};
  bool send_assign = true;
  Bytes before_assign;  // raw capsule bytes sent ahead of the assignment
  std::vector<Bytes> datagrams_before_assign;
  bool echo = true;  // packets come back the way they came
};

// The relay's handlers fill this while the io_context runs, so tests read it between runs and need
// no lock.
struct Seen {
  int requests = 0;
  h3::Request last;
  std::vector<Bytes> datagram_packets;
  // Packets that arrived in DATAGRAM capsules, stored without the context id byte.
  std::vector<Bytes> capsule_packets;
  int migrations = 0;
  std::string close_reason;
  bool closed = false;
};

class Relay {
 public:
  // The handlers set up here capture `this`, so a Relay must stay at one address and outlive any
  // running of `io` that can still call them.
  explicit Relay(asio::io_context& io, Script script = {}) : script_(std::move(script)) {
    auto ca = lab::TestCa::create("veskar test CA");
    // The certificate covers both hosts the tests connect to: the name relay.test and the literal
    // 127.0.0.1. The client configuration below gets this CA's certificate, so the handshake can
    // verify it.
    auto identity = ca->issue_server({"relay.test"}, {"127.0.0.1"});
    credentials_ = *lab::ServerCredentials::create(*identity);
    auto config = tls::client_config(tls::RootStore{false, {ca->cert_pem()}}, "h3");
    client_tls = *config;
    auto handler = std::make_shared<h3::ServerHandler>();
    handler->request = [this](h3::ServerConnection& c, std::int64_t id, const h3::Request& r) {
      ++seen.requests;
      seen.last = r;
      // Remembered so that a test can later push bytes through stream_bytes() and datagram(). With
      // several connections the latest request wins.
      stream_ = id;
      conn_ = &c;
      (void)c.respond(id, {script_.status, {}}, script_.status != 200);
      if (script_.status != 200) return;
      // The order matters to the tests: raw capsules first, then datagrams, then the assignment,
      // so the first two reach the client while it still waits for addresses.
      if (!script_.before_assign.empty()) (void)c.send_data(id, script_.before_assign, false);
      for (auto& d : script_.datagrams_before_assign) (void)c.send_datagram(d);
      if (script_.send_assign) {
        Bytes assign;
        Capsule{Capsule::AddressAssign{script_.assign}}.encode(assign);
        (void)c.send_data(id, assign, false);
      }
    };
    handler->data = [this](h3::ServerConnection& c, std::int64_t id,
                           std::span<const std::uint8_t> bytes) {
      // A capsule may be split over several data callbacks, so the bytes go into a decoder that
      // keeps its state between calls, and the loop takes out whatever is complete.
      decoder_.push(bytes);
      while (auto next = decoder_.next_capsule()) {
        // A decoding error ends the loop for this callback; nothing is reported to the client.
        if (!*next) break;
        if (auto* d = std::get_if<Capsule::Datagram>(&(*next)->value)) {
          // Skips the context id, which is zero for IP packets and so takes one byte. The payload
          // must hold at least that byte.
          Bytes packet(d->payload.begin() + 1, d->payload.end());
          seen.capsule_packets.push_back(packet);
          if (script_.echo) {
            Bytes out;
            capsule::encode_ip_packet(packet, out);
            (void)c.send_data(id, out, false);
          }
        }
      }
    };
    handler->datagram = [this](h3::ServerConnection& c, std::span<const std::uint8_t> bytes) {
      auto d = h3dgram::decode(bytes);
      if (!d) return;
      seen.datagram_packets.emplace_back(d->payload.begin(), d->payload.end());
      // The datagram goes back unchanged, with the same quarter stream id and context id, so the
      // client sees it as belonging to its own request.
      if (script_.echo) (void)c.send_datagram(bytes);
    };
    handler->migrated = [this](h3::ServerConnection&) { ++seen.migrations; };
    handler->closed = [this](h3::ServerConnection& c) {
      seen.closed = true;
      seen.close_reason = c.connection()->close_reason();
    };
    // Port 0 lets the system pick a free port; endpoint() reads the chosen one back.
    asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The factory makes a new ServerConnection for a connection but hands over the same handler,
    // so all connections of one relay add up in the same Seen.
    endpoint_ = quic::ServerEndpoint::start(std::move(socket), credentials_->get(), [handler] {
      return std::make_shared<h3::ServerConnection>(handler);
    });
  }

  Endpoint endpoint(const std::string& host = "127.0.0.1") const {
    Endpoint e;
    e.transport = TransportKind::masque_h3;
    e.host = host;
    e.port = endpoint_->local_endpoint().port();
    return e;
  }
  // Sends raw bytes on the CONNECT-IP stream, or ends it.
  void stream_bytes(const Bytes& bytes, bool fin) { (void)conn_->send_data(stream_, bytes, fin); }
  void datagram(const Bytes& bytes) { (void)conn_->send_datagram(bytes); }
  void stop() { endpoint_->stop(); }

  std::shared_ptr<const tls::ClientConfig> client_tls;
  Seen seen;

 private:
  Script script_;
  std::shared_ptr<lab::ServerCredentials> credentials_;
  std::shared_ptr<quic::ServerEndpoint> endpoint_;
  // Not owned, and null until the first request arrives. stream_bytes() and datagram() need an
  // accepted request whose connection is still alive.
  h3::ServerConnection* conn_ = nullptr;
  std::int64_t stream_ = -1;
  CapsuleDecoder decoder_;
};

// Runs `body` on `io` until it finishes or `limit` passes.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> body,
                     std::chrono::steady_clock::duration limit = 20s) {
  // Shared with the coroutine because the limit may pass first: a body that completes in a later
  // run then still writes to live memory, not to this function's ended frame.
  auto result = std::make_shared<std::optional<T>>();
  io.restart();  // a context that ran out of work stays stopped until restarted
  asio::co_spawn(
      io,
      [](asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(body));
      }(std::move(body), result),
      [](std::exception_ptr e) {
        // After an exception the result stays empty, so the caller gets nullopt once the limit has
        // passed, with the failure already recorded.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "exception: " << x.what();
        }
      });
  // Running in slices of 20 ms lets the loop notice the result soon after it is set, even while
  // the relay's sockets and timers keep the context busy.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!*result && std::chrono::steady_clock::now() < until) io.run_for(20ms);
  return std::move(*result);
}

using TunnelResult = Result<std::unique_ptr<Tunnel>, TransportError>;

TransportCredential token(std::string text = "tok-123") {
  return TransportCredential::access_token(SecretString(std::move(text)));
}

// The transport, endpoint and credential are taken by value because the member connect() takes
// references: this frame keeps all three alive until it completes.
asio::awaitable<TunnelResult> connect(std::shared_ptr<MasqueH3Transport> transport, Endpoint e,
                                      TransportCredential credential) {
  co_return co_await transport->connect(e, credential);
}

TunnelResult connect_to(asio::io_context& io, Relay& relay,
                        TransportCredential credential = token(),
                        const std::string& host = "127.0.0.1") {
  // The resolver captures the port by value and ignores the name it is asked for, so a test can
  // use relay.test as host without any DNS.
  auto port = relay.endpoint().port;
  // Names resolve to the relay on loopback, as the core's resolver hook would answer.
  auto resolver = std::make_shared<const ResolverFn>(
      [port](const std::string&, std::uint16_t) -> std::optional<SocketAddress> {
        return SocketAddress{*IpAddress::parse("127.0.0.1"), port};
      });
  auto transport = std::make_shared<MasqueH3Transport>(
      MasqueH3Transport(relay.client_tls).with_resolver(resolver));
  // The host given here still decides the TLS server name and the request's authority; the
  // resolver changes just the address the packets go to.
  auto r = run(io, connect(transport, relay.endpoint(host), std::move(credential)));
  // The 20 s default limit of run() lies well above the 6 s connect deadline, so this error means
  // that the transport's own deadline did not fire.
  if (!r) return err(TransportError::io("test timed out"));
  return std::move(*r);
}

TEST(MasqueH3Transport, SendsTheConnectIpRequestAndOpensOnAssignment) {
  asio::io_context io;
  Relay relay(io);
  auto tunnel = connect_to(io, relay, token("tok-123"), "relay.test");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  const auto& r = relay.seen.last;
  EXPECT_EQ(r.method, "CONNECT");
  EXPECT_EQ(r.protocol, "connect-ip");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.path, "/.well-known/masque/ip/*/*/");
  // The authority carries the host as the endpoint names it, not the loopback address it resolved
  // to.
  EXPECT_EQ(r.authority, "relay.test:" + std::to_string(relay.endpoint().port));
  EXPECT_EQ(r.header("capsule-protocol"), "?1");
  EXPECT_EQ(r.header("veskar-token"), "tok-123");
  auto& t = **tunnel;
  EXPECT_EQ(t.mtu(), 1280);
  EXPECT_FALSE(t.stats().rtt_ms);
  EXPECT_TRUE(t.migrator());
  EXPECT_EQ(t.peer_addr(), IpAddress::parse("127.0.0.1"));
  // Same order as in the script, with the leading number of each entry gone.
  std::vector<AssignedAddress> expected{{*IpAddress::parse("10.64.0.2"), 32},
                                        {*IpAddress::parse("fd00::2"), 128}};
  EXPECT_EQ(t.assigned_addresses(), expected);
  // The first request of an HTTP/3 client uses stream 0, and datagrams carry the stream id divided
  // by four: 0 / 4 = 0.
  EXPECT_EQ(dynamic_cast<MasqueH3Tunnel&>(t).quarter_stream_id(), 0u);
}

// Only 200 opens a tunnel: 204 counts as Unreachable although HTTP calls it a success, and 501
// stands apart from 500 as Unsupported.
TEST(MasqueH3Transport, StatusTable) {
  const std::pair<int, std::optional<TransportError::Kind>> cases[] = {
      {200, std::nullopt},
      {401, TransportError::AuthRejected},
      {403, TransportError::AuthRejected},
      {405, TransportError::AuthRejected},
      {407, TransportError::AuthRejected},
      {402, TransportError::Unreachable},
      {404, TransportError::Unreachable},
      {406, TransportError::Unreachable},
      {500, TransportError::Unreachable},
      {204, TransportError::Unreachable},
      {501, TransportError::Unsupported},
  };
  for (auto [status, expected] : cases) {
    // Each status gets a fresh context and relay, so no connection or recorded request carries
    // over from the case before.
    asio::io_context io;
    Script script;
    script.status = status;
    Relay relay(io, script);
    auto tunnel = connect_to(io, relay);
    if (!expected) {
      EXPECT_TRUE(tunnel.ok()) << status;
    } else {
      ASSERT_FALSE(tunnel.ok()) << status;
      EXPECT_EQ(tunnel.error().kind, *expected) << status;
    }
  }
}

TEST(MasqueH3Transport, RefusalsBeforeAndAfterTheNetwork) {
  asio::io_context io;
  Relay relay(io);
  // A token with a line feed: refused after QUIC and HTTP/3 set-up, before any request.
  auto lf = connect_to(io, relay, token("abc\ndef"));
  ASSERT_FALSE(lf.ok());
  EXPECT_EQ(lf.error().text(), "authentication rejected by edge");
  EXPECT_EQ(relay.seen.requests, 0);
  // Bytes from 0x80 up are fine.
  EXPECT_TRUE(connect_to(io, relay, token("t\x80\xff")).ok());

  auto transport = std::make_shared<MasqueH3Transport>(relay.client_tls);
  // This case is wrong in both kind and credential. Unsupported shows that the kind is judged
  // first; the next case keeps the right kind and reaches the credential check.
  Endpoint h2 = relay.endpoint();
  h2.transport = TransportKind::masque_h2;
  auto wrong_kind = run(
      io, connect(transport, h2, TransportCredential::wire_guard(SecretString(std::string("k")))));
  EXPECT_EQ(wrong_kind->error().kind, TransportError::Unsupported);
  auto wrong_credential =
      run(io, connect(transport, relay.endpoint(),
                      TransportCredential::wire_guard(SecretString(std::string("k")))));
  EXPECT_EQ(wrong_credential->error().kind, TransportError::AuthRejected);
  // The one request is that of the token with high bytes. Neither the line feed nor the two
  // refusals above added another.
  EXPECT_EQ(relay.seen.requests, 1);
}

TEST(MasqueH3Transport, NoUsableAssignmentTimesOut) {
  Script silent;
  silent.send_assign = false;
  Script unusable;
  // A loopback and a link-local address: the assignment arrives and decodes, but neither entry
  // counts as usable, so the client goes on waiting just as with the silent relay.
  unusable.assign = {{1, *IpAddress::parse("127.0.0.1"), 32},
                     {2, *IpAddress::parse("fe80::1"), 64}};
  for (const auto& script : {silent, unusable}) {
    asio::io_context io;
    Relay relay(io, script);
    auto start = std::chrono::steady_clock::now();
    auto tunnel = connect_to(io, relay);
    ASSERT_FALSE(tunnel.ok());
    EXPECT_EQ(tunnel.error().kind, TransportError::HandshakeTimeout);
    // The deadline is 6 s. The bound of 5 s leaves slack yet still proves that the client waited
    // instead of failing early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Holds references only, so the tunnel and the buffer must outlive the run() that drives it.
asio::awaitable<Result<std::size_t, TransportError>> recv_into(Tunnel& t,
                                                               std::span<std::uint8_t> b) {
  co_return co_await t.recv(b);
}
// The packet is taken by value and so lives in this frame for as long as send() may be suspended.
asio::awaitable<Result<void, TransportError>> send_packet(Tunnel& t, Bytes p) {
  co_return co_await t.send(p);
}

TEST(MasqueH3Transport, DatagramBoundaryAtQuarterStreamIdZero) {
  asio::io_context io;
  Script script;
  script.echo = false;
  Relay relay(io, script);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  auto& t = dynamic_cast<MasqueH3Tunnel&>(**tunnel);
  // With a limit of 1200, one byte of quarter stream id and one of context id leave 1198 for the
  // packet: 1 + 1 + 1198 = 1200 still fits, while 1199 makes 1201 and falls back to the stream.
  t.set_max_datagram_size(1200);
  auto before = t.stats();
  ASSERT_TRUE(run(io, send_packet(t, Bytes(1198, 0x45)))->ok());
  // The counter includes the two framing bytes, hence 1200 for a packet of 1198.
  EXPECT_EQ(t.stats().tx_bytes - before.tx_bytes, 1200u);
  EXPECT_EQ(t.stats().stream_fallback_tx, 0u);
  ASSERT_TRUE(run(io, send_packet(t, Bytes(1199, 0x45)))->ok());
  EXPECT_EQ(t.stats().stream_fallback_tx, 1u);
  // send() returns before the relay has read anything, so the context needs a turn before the
  // relay's record is checked.
  io.run_for(200ms);
  ASSERT_EQ(relay.seen.capsule_packets.size(), 1u);
  EXPECT_EQ(relay.seen.capsule_packets[0].size(), 1199u);
  // Without datagram room every packet takes the stream.
  t.set_max_datagram_size(std::nullopt);
  t.set_max_datagram_size(0);
  // Even 20 bytes go by the stream now, which raises the fallback count from 1 to 2.
  ASSERT_TRUE(run(io, send_packet(t, Bytes(20, 0x45)))->ok());
  EXPECT_EQ(t.stats().stream_fallback_tx, 2u);
}

// Stops at the first error and returns it. Packets dropped for backlog are not errors, so a full
// burst still ends in success.
asio::awaitable<Result<void, TransportError>> send_burst(Tunnel& t, std::size_t count,
                                                         std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = co_await t.send(Bytes(size, 0x45));
    if (!sent) co_return sent;
  }
  co_return Result<void, TransportError>{};
}

// Past 4 MiB of unacknowledged stream bytes packets are dropped; dropped or not, each one is
// counted as sent.
TEST(MasqueH3Transport, StreamBacklogDropsPacketsButCountsThem) {
  asio::io_context io;
  Script script;
  script.echo = false;
  Relay relay(io, script);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  auto& t = dynamic_cast<MasqueH3Tunnel&>(**tunnel);
  t.set_max_datagram_size(0);
  constexpr std::size_t kBurst = 4000;  // 5.6 MB, sent without a turn of the event loop
  // Capsule type, length, context id and packet. The length value is 1401, above the 63 that fit a
  // one-byte variable-length integer, so it takes two bytes; the sum is 1404.
  constexpr std::size_t kCapsule = 1 + 2 + 1 + 1400;
  const auto before = t.stats();
  ASSERT_TRUE(run(io, send_burst(t, kBurst, 1400))->ok());
  EXPECT_EQ(t.stats().stream_fallback_tx - before.stream_fallback_tx, kBurst);
  // 4000 capsules of 1404 bytes make 5,616,000 bytes counted, although the 4 MiB limit lets only
  // part of them onto the stream.
  EXPECT_EQ(t.stats().tx_bytes - before.tx_bytes, kBurst * kCapsule);

  // Once the relay has acknowledged the backlog a marked packet goes through; what was kept of
  // the burst has arrived before it.
  const Bytes marker(1400, 0x46);
  auto& got = relay.seen.capsule_packets;
  // A marker can itself be dropped while the backlog lasts, so it is sent again in each round, up
  // to 200 rounds of 50 ms. The stream keeps its order, so once a marker is last, all that was
  // kept of the burst is already in the list.
  for (int i = 0; i < 200 && (got.empty() || got.back() != marker); ++i) {
    ASSERT_TRUE(run(io, send_packet(t, marker))->ok());
    io.run_for(50ms);
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), marker);
  // More than one marker may have arrived, so packets are told apart by content and not by
  // position.
  const auto kept =
      std::count_if(got.begin(), got.end(), [&](const Bytes& p) { return p != marker; });
  // 4 MiB is 4,194,304 bytes, room for roughly 2987 capsules of 1404 bytes. The bounds of more
  // than 2000 and fewer than 4000 leave space for framing and for acknowledgements.
  EXPECT_LT(static_cast<std::size_t>(kept), kBurst);
  EXPECT_GT(static_cast<std::size_t>(kept), kBurst / 2);
}

// The mapping is a free function, so each kind can be tried with a hand-made error and no socket
// or TLS failure has to be provoked.
TEST(MasqueH3Transport, RefusalsToStartTheConnection) {
  struct Case {
    quic::StartError::Kind kind;
    TransportError::Kind expected;
  };
  const Case cases[] = {
      {quic::StartError::Kind::Socket, TransportError::Unreachable},
      {quic::StartError::Kind::Tls, TransportError::Unsupported},
      {quic::StartError::Kind::Quic, TransportError::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h3_start_failure(quic::StartError{c.kind, "refused"}),
              (TransportError{c.expected, {}}));
  }
}

TEST(MasqueH3Transport, PacketsRoundTripBothWays) {
  asio::io_context io;
  Script script;
  // An early DATAGRAM capsule is dropped; an early HTTP/3 datagram waits for recv().
  Bytes early_capsule;
  capsule::encode_ip_packet(Bytes{0xde, 0xad}, early_capsule);
  script.before_assign = early_capsule;
  script.datagrams_before_assign = {h3dgram::encode_ip_packet(0, Bytes{0x45, 1, 2})};
  Relay relay(io, script);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  auto& t = **tunnel;
  // As large as the tunnel's MTU of 1280, which is what cuts the 1500-byte packet further down.
  std::vector<std::uint8_t> buffer(1280);
  // Getting 45 01 02 first proves both halves: the early datagram was kept through connect(), and
  // the capsule sent ahead of it was not queued.
  auto first = run(io, recv_into(t, buffer));
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + **first), (Bytes{0x45, 1, 2}));

  // Small packets go as datagrams, echoed as datagrams.
  ASSERT_TRUE(run(io, send_packet(t, Bytes(100, 0x45)))->ok());
  auto echoed = run(io, recv_into(t, buffer));
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(**echoed, 100u);
  EXPECT_EQ(relay.seen.datagram_packets.size(), 1u);

  // A 1500-byte packet takes the stream and comes back cut to the buffer.
  ASSERT_TRUE(run(io, send_packet(t, Bytes(1500, 0x45)))->ok());
  auto big = run(io, recv_into(t, buffer));
  ASSERT_TRUE(big && big->ok());
  EXPECT_EQ(**big, 1280u);
  EXPECT_EQ(t.stats().stream_fallback_tx, 1u);
  // One, not two: the early capsule dropped during connect() is not in this count, just the echoed
  // packet of 1500 bytes.
  EXPECT_EQ(t.stats().stream_fallback_rx, 1u);

  // Datagrams of another request or context are dropped but counted.
  auto rx_before = t.stats().rx_bytes;
  // Quarter stream id 1 instead of 0, so it names a request this tunnel does not own. It is three
  // bytes long: stream id, context id and one byte of packet.
  Bytes other_stream = h3dgram::encode_ip_packet(1, Bytes{0x45});
  // The right quarter stream id, 0, but context id 1, where IP packets use 0.
  Bytes other_context{0x00, 0x01, 0x45};
  relay.datagram(other_stream);
  relay.datagram(other_context);
  relay.datagram(h3dgram::encode_ip_packet(0, Bytes{0x45, 9}));
  // A single recv() passes over both foreign datagrams and returns the third, two bytes long.
  auto last = run(io, recv_into(t, buffer));
  ASSERT_TRUE(last && last->ok());
  EXPECT_EQ(**last, 2u);
  // The counter takes whole datagrams: 3 + 3 for the dropped ones and 1 + 1 + 2 = 4 for the
  // delivered one, 10 in all.
  EXPECT_EQ(t.stats().rx_bytes - rx_before, other_stream.size() + other_context.size() + 4);
}

TEST(MasqueH3Transport, AnAbandonedRecvLosesNothing) {
  asio::io_context io;
  Relay relay(io);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  auto& t = **tunnel;
  std::vector<std::uint8_t> buffer(1280);
  // recv loses a race against a timer, as the session abandons it for other work.
  auto raced = run(io, [](Tunnel& t, std::span<std::uint8_t> b) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (t.recv(b) || timer.async_wait(asio::use_awaitable));
    // Index 1 means that the timer won and recv() was cancelled while waiting. The test needs
    // exactly that, so it is asserted below.
    co_return r.index() == 1;
  }(t, buffer));
  ASSERT_TRUE(raced && *raced);
  ASSERT_TRUE(run(io, send_packet(t, Bytes(30, 0x45)))->ok());
  // A cancelled recv() must leave nothing behind that would swallow the next packet; the echo has
  // to reach this second call whole.
  auto echoed = run(io, recv_into(t, buffer));
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(**echoed, 30u);
}

TEST(MasqueH3Transport, StreamEndEndsTheTunnel) {
  asio::io_context io;
  Relay relay(io);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  // No bytes, just the end of the stream. The datagram sent after it must not reach the caller:
  // recv() reports the ended tunnel instead of that packet.
  relay.stream_bytes({}, true);
  relay.datagram(h3dgram::encode_ip_packet(0, Bytes{0x45}));
  io.run_for(100ms);
  std::vector<std::uint8_t> buffer(1280);
  auto r = run(io, recv_into(**tunnel, buffer));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, TransportError::Unreachable);
}

TEST(MasqueH3Transport, CapsuleDecoderErrorIsIo) {
  asio::io_context io;
  Relay relay(io);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  // ADDRESS_ASSIGN with IP version 5.
  relay.stream_bytes({0x01, 0x03, 0x00, 0x05, 0x00}, false);
  // The capsule is well framed: type 1, length 3 and three bytes of content. The error therefore
  // comes from the version field inside, and recv() is where the caller learns of it.
  std::vector<std::uint8_t> buffer(1280);
  auto r = run(io, recv_into(**tunnel, buffer));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text(), "io: invalid capsule: ip version");
}

// Holding the shared pointer in this frame keeps the migrator alive until the migration has ended.
asio::awaitable<Result<void, TransportError>> migrate(std::shared_ptr<Migrator> m) {
  co_return co_await m->migrate();
}

TEST(MasqueH3Transport, MigratesToANewSocketAndTrafficGoesOn) {
  asio::io_context io;
  Relay relay(io);
  // The hook captures this counter by reference and runs once for each socket opened: one at
  // connect, a second at the migration.
  int hooked = 0;
  auto transport = std::make_shared<MasqueH3Transport>(
      MasqueH3Transport(relay.client_tls)
          .with_socket_hook(std::make_shared<const SocketFn>([&](int fd) {
            EXPECT_GE(fd, 0);
            ++hooked;
          })));
  auto tunnel = run(io, connect(transport, relay.endpoint(), token()));
  ASSERT_TRUE(tunnel && tunnel->ok());
  EXPECT_EQ(hooked, 1);
  // Three layers to unwrap: the optional from run(), the Result and the unique_ptr.
  auto& t = ***tunnel;
  // The handshake must be confirmed before a client may migrate.
  io.run_for(100ms);
  auto moved = run(io, migrate(t.migrator()));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->ok()) << moved->error().text();
  EXPECT_EQ(hooked, 2);
  // An echo after the move shows that both directions work over the new socket, not just that
  // migrate() returned success.
  ASSERT_TRUE(run(io, send_packet(t, Bytes(60, 0x45)))->ok());
  std::vector<std::uint8_t> buffer(1280);
  auto echoed = run(io, recv_into(t, buffer));
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(**echoed, 60u);

  // A relay that goes away: the migration ends unreachable, not at its deadline.
  relay.stop();
  // Gives the client time to learn that the relay has gone before the next migration starts.
  io.run_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto failed = run(io, migrate(t.migrator()));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().kind, TransportError::Unreachable);
  // A migration that waits for its deadline takes at least 1.4 s, as the test of the unseen path
  // shows, so less than 1 s means that the closed connection ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Forwards datagrams between the first client address it hears from and the relay; datagrams from
// any other address (a client that moved) are dropped, a new path the relay never sees.
class StickyForwarder {
 public:
  // Both receive loops start here and their callbacks capture `this`, so the forwarder must not
  // move and has to outlive the running of `io`.
  StickyForwarder(asio::io_context& io, std::uint16_t relay_port)
      : client_side_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        relay_side_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        relay_({asio::ip::make_address("127.0.0.1"), relay_port}) {
    from_client();
    from_relay();
  }
  std::uint16_t port() const { return client_side_.local_endpoint().port(); }
  int dropped = 0;

 private:
  void from_client() {
    // One receive is pending at a time: up_ and sender_ are reused, and the next receive starts
    // only after the datagram has been passed on.
    client_side_.async_receive_from(asio::buffer(up_), sender_, [this](auto ec, std::size_t n) {
      if (ec) return;
      // The first sender is fixed for good. A client that moves to a new socket has another port,
      // no longer equals it and lands in the dropped count.
      if (!client_) client_ = sender_;
      if (sender_ == *client_) {
        relay_side_.send_to(asio::buffer(up_.data(), n), relay_, 0, ec);
      } else {
        ++dropped;
      }
      from_client();
    });
  }
  void from_relay() {
    relay_side_.async_receive(asio::buffer(down_), [this](auto ec, std::size_t n) {
      if (ec) return;
      // Answers go to the first client address even after the client has moved. Before any client
      // is known there is nowhere to send, and the datagram is discarded.
      if (client_) client_side_.send_to(asio::buffer(down_.data(), n), *client_, 0, ec);
      from_relay();
    });
  }
  asio::ip::udp::socket client_side_, relay_side_;
  asio::ip::udp::endpoint relay_, sender_;
  std::optional<asio::ip::udp::endpoint> client_;
  // Larger than any UDP payload, so no datagram is cut on its way through.
  std::array<std::uint8_t, 65536> up_{}, down_{};
};

TEST(MasqueH3Transport, MigrationToAPathTheRelayNeverSeesTimesOut) {
  asio::io_context io;
  Relay relay(io);
  StickyForwarder forwarder(io, relay.endpoint().port);
  auto port = forwarder.port();
  auto transport = std::make_shared<MasqueH3Transport>(
      MasqueH3Transport(relay.client_tls)
          .with_resolver(std::make_shared<const ResolverFn>(
              [port](const std::string&, std::uint16_t) -> std::optional<SocketAddress> {
                // The endpoint passed to connect() names the relay's own port, but this answer
                // replaces it, which puts the forwarder in the path.
                return SocketAddress{*IpAddress::parse("127.0.0.1"), port};
              })));
  auto tunnel = run(io, connect(transport, relay.endpoint(), token()));
  ASSERT_TRUE(tunnel && tunnel->ok());
  auto& t = ***tunnel;
  io.run_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto moved = run(io, migrate(t.migrator()));
  ASSERT_TRUE(moved);
  ASSERT_FALSE(moved->ok());
  EXPECT_EQ(moved->error().kind, TransportError::HandshakeTimeout);
  // The path gets no answer, so the migration runs to its own deadline; the lower bound shows that
  // it did not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  // The tunnel stays on the new socket: what it sends now leaves from there.
  const int before = forwarder.dropped;
  ASSERT_TRUE(run(io, send_packet(t, Bytes(40, 0x45)))->ok());
  io.run_for(100ms);
  EXPECT_GT(forwarder.dropped, before);
}

TEST(MasqueH3Transport, DroppingTheTunnelClosesWithApplicationCodeZero) {
  asio::io_context io;
  Relay relay(io);
  auto tunnel = connect_to(io, relay);
  ASSERT_TRUE(tunnel.ok());
  // Overwriting the result destroys the tunnel it held, and with it the last step of ownership
  // that open() handed over: the tunnel closes the connection.
  tunnel = err(TransportError::io("dropped"));
  // The close has to travel to the relay first. The wait is at most 50 turns of 20 ms, about 1 s,
  // and stops as soon as the relay has seen it.
  for (int i = 0; i < 50 && !relay.seen.closed; ++i) io.run_for(20ms);
  EXPECT_TRUE(relay.seen.closed);
  EXPECT_EQ(relay.seen.close_reason, "application close 0");
}

}  // namespace
}  // namespace veskar
