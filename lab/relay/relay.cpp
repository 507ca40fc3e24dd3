// Lab relay: TLS and HTTP/2 on the server side of H2Pipe, CONNECT-IP request checks, address
// assignment and packet forwarding between clients and a TUN device.
#include "lab/relay/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <map>
#include <set>

#include "lab/relay/addresses.h"
#include "lab/relay/malformed.h"
#include "lab/tls_server.h"
#include "lab/tun.h"
#include "platform/net/tun_writer.h"
#include "transport/h2/h2_pipe.h"
#include "transport/masque/connect_ip_rules.h"

namespace veskar::lab {
namespace {

using asio::experimental::as_tuple;

// How long a refused or faulty request's connection is kept for the client to read the answer.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(10);
// Outbound bytes queued per client before packets from the TUN are dropped, as a router would.
constexpr std::size_t kMaxQueuedPerClient = 4 * 1024 * 1024;
// A capsule header announcing one byte more than clients accept: type 0, length 65,552.
constexpr std::uint8_t kOversizeHeader[] = {0x00, 0x80, 0x01, 0x00, 0x10};
// Path prefix of CONNECT-IP requests (RFC 9484 section 4.6, default template).
constexpr std::string_view kMasqueIpPathPrefix = "/.well-known/masque/ip/";

}  // namespace

// State shared by the coroutines below. Each of them holds a shared pointer to it, so it outlives
// the Relay handle until the last one ends. serve fills the two containers and its cleanup empties
// them; tun_loop looks clients up by address, and stop closes the pipes. Those containers and
// next_client have no lock, so the handlers that touch them must not overlap. The counters are
// atomic and can be read from other threads.
struct Relay::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, RelayConfig cfg) : io(io), config(std::move(cfg)), acceptor(io) {}

  asio::io_context& io;
  RelayConfig config;
  std::shared_ptr<ServerCredentials> creds;
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::posix::stream_descriptor> tun;
  std::unique_ptr<net::TunWriter> tun_writer;  // after tun: gone before the descriptor closes
  // One entry per assigned address, so a client with IPv4 and IPv6 appears twice.
  std::map<IpAddress, std::shared_ptr<H2Pipe>> clients;
  // Also holds refused clients that are still lingering and have no address, so that stop reaches
  // them too.
  std::set<std::shared_ptr<H2Pipe>> pipes;
  // Never goes down: the address of a client that has left is not handed to the next one.
  std::uint32_t next_client = 0;
  bool stopped = false;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> forwarded{0};

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket);
  static asio::awaitable<void> tun_loop(std::shared_ptr<Impl> self);
  int judge(const H2Pipe& pipe, const RelayFaults& faults) const;
  void forward(std::span<const std::uint8_t> packet, const std::vector<IpAddress>& own,
               H2Pipe& from);
};

asio::awaitable<void> Relay::Impl::accept_loop(std::shared_ptr<Impl> self) {
  while (!self->stopped) {
    auto [ec, socket] = co_await self->acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor aborts the pending accept, which ends the loop. Other errors only
      // cost that one attempt.
      if (self->stopped || ec == asio::error::operation_aborted) break;
      continue;
    }
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Detached, so a slow handshake or a long tunnel does not hold up the next accept.
    asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
  }
}

// Turns the request into a status, first mismatch first. A scripted status is returned before any
// check, so a scripted 200 opens the tunnel whatever the request says. A missing header compares
// unequal: CONNECT without :protocol gets 501. With no token_check set, requests that get that far
// end in 401.
int Relay::Impl::judge(const H2Pipe& pipe, const RelayFaults& faults) const {
  if (faults.status) return *faults.status;
  if (pipe.peer_header(":method") != "CONNECT") return 405;
  if (pipe.peer_header(":protocol") != std::string(masque::kConnectIpProtocol)) return 501;
  auto path = pipe.peer_header(":path");
  if (!path || path->rfind(kMasqueIpPathPrefix, 0) != 0) return 404;
  auto token = pipe.peer_header(masque::kTokenHeader);
  if (!token || !config.token_check || !config.token_check(*token)) return 401;
  return 200;
}

// Without a TUN the packet goes back to its sender with no look at its source address. With one,
// it must carry a source from `own` and is then handed to the writer. Dropped packets are not
// counted.
void Relay::Impl::forward(std::span<const std::uint8_t> packet, const std::vector<IpAddress>& own,
                          H2Pipe& from) {
  if (!tun) {
    // Checked before the packet is added, so the queue can pass the limit by one packet.
    if (from.pending_outbound() > kMaxQueuedPerClient) return;
    std::vector<std::uint8_t> out;
    capsule::encode_ip_packet(packet, out);
    from.queue(out);
    forwarded++;
    return;
  }
  // A client may only send from the addresses it was given.
  auto source = packet_address(packet, true);
  if (!source || std::find(own.begin(), own.end(), *source) == own.end()) return;
  if (tun_writer->write(packet)) forwarded++;
}

asio::awaitable<void> Relay::Impl::serve(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket) {
  // Copied before the first suspension: a later set_faults leaves this connection as it is.
  const RelayFaults faults = self->config.faults;
  std::vector<std::string> alpn = {"h2"};
  // An empty name becomes an empty list, for which ServerSession::create sets up no ALPN. The
  // negotiated name is then empty, and the connection ends up in the read-and-discard loop below.
  if (faults.alpn)
    alpn = faults.alpn->empty() ? std::vector<std::string>{} : std::vector{*faults.alpn};
  auto made = ServerSession::create(self->creds, kDefaultServerPriority, alpn);
  if (!made) co_return;
  auto session = std::make_shared<ServerSession>(std::move(made).value());
  tls::TlsStream stream(std::move(socket), session->get());
  auto shaken = co_await stream.handshake();
  if (!shaken.ok()) co_return;

  asio::steady_timer linger(self->io);
  if (session->negotiated_alpn() != "h2") {
    // Not our protocol: keep the connection until the client gives up on it.
    std::uint8_t buf[512];
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (!n.ok() || n.value() == 0) break;
    }
    co_return;
  }

  H2Pipe::Settings settings;
  settings.enable_connect_protocol = true;
  auto created = H2Pipe::create(H2Pipe::Role::Server, std::move(stream), session, settings);
  if (!created) co_return;
  auto pipe = std::move(created).value();
  pipe->start();
  self->pipes.insert(pipe);
  // Runs on every exit from here on. Addresses go first, so tun_loop stops finding the pipe before
  // it is closed. `own` doubles as the list of source addresses that forward accepts.
  struct Cleanup {
    std::shared_ptr<Impl> self;
    std::shared_ptr<H2Pipe> pipe;
    std::vector<IpAddress> own;
    ~Cleanup() {
      for (const auto& a : own) self->clients.erase(a);
      self->pipes.erase(pipe);
      pipe->close();
    }
  } cleanup{self, pipe, {}};

  auto linger_until_ended = [&]() -> asio::awaitable<void> {
    linger.expires_after(kLingerAfterRefusal);
    bool expired = false;
    linger.async_wait([&](asio::error_code ec) {
      if (!ec) {
        expired = true;
        pipe->close();
      }
    });
    // A wake-up may be for something other than the end of the stream, so both conditions are
    // checked again each time.
    while (!pipe->ended() && !expired) {
      const bool ok_wait = co_await pipe->wait_event();
      if (!ok_wait) break;
    }
    linger.cancel();
  };

  // judge reads the request headers, so they must be complete first; they may take several events
  // to arrive.
  while (!pipe->headers_complete()) {
    if (pipe->ended()) co_return;
    const bool woken = co_await pipe->wait_event();
    if (!woken) co_return;
  }
  const int status = self->judge(*pipe, faults);
  if (status != 200) {
    self->refused++;
    if (pipe->submit_response(status, false).ok()) {
      co_await linger_until_ended();
    }
    co_return;
  }
  // The second argument says whether the stream stays open after the headers. A tunnel closed
  // early counts as neither opened nor refused.
  if (!pipe->submit_response(200, !faults.close_early).ok()) co_return;
  if (faults.close_early) {
    co_await linger_until_ended();
    co_return;
  }
  self->opened++;

  const std::uint32_t n = self->next_client++;
  // With the default pool the third client has n = 2 and gets 10.99.0.4. Prefix lengths 32 and 128
  // cover exactly one address.
  std::vector<AddressEntry> entries = {{0, pool_address(self->config.v4_pool, n + 2), 32}};
  if (self->config.v6_pool) entries.push_back({0, pool_address(*self->config.v6_pool, n + 2), 128});
  std::vector<std::uint8_t> out;
  if (faults.early_datagram) {
    const std::uint8_t stray[] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    capsule::encode_ip_packet(stray, out);
  }
  // When this is skipped, `own` stays empty and `clients` gets no entry: with a TUN, everything
  // the client sends fails the source check and nothing is routed back to it. Echoing still works.
  if (!faults.no_address_assign) {
    Capsule{Capsule::AddressAssign{entries}}.encode(out);
    for (const auto& e : entries) {
      cleanup.own.push_back(e.address);
      // Nothing suspends between here and the queue call below, so tun_loop cannot slip a packet
      // in ahead of the assignment.
      self->clients[e.address] = pipe;
    }
  }
  Capsule{Capsule::RouteAdvertisement{self->config.routes}}.encode(out);
  if (faults.oversize_capsule)
    out.insert(out.end(), std::begin(kOversizeHeader), std::end(kOversizeHeader));
  if (faults.malformed_flood) append_malformed_capsules(out);
  pipe->queue(out);

  CapsuleDecoder decoder;
  for (;;) {
    // Only when the decoder is empty: otherwise the next inbound bytes may be the rest of a
    // capsule it has begun, not the start of a new one.
    if (decoder.buffered() == 0) {
      // IP packets go to the TUN straight from the stream's buffer; the decoder copies, and
      // takes the rest.
      auto in = pipe->inbound();
      std::size_t taken = 0;
      // The views point into the inbound buffer, so nothing is consumed until the whole run is
      // forwarded. Capsules of 103 and 53 bytes make `taken` 156, released in one call.
      while (auto view = capsule::peek_ip_packet(in.subspan(taken))) {
        self->forward(view->packet, cleanup.own, *pipe);
        taken += view->consumed;
      }
      if (taken > 0) {
        pipe->consume(taken);
        continue;
      }
    }
    // An error ends the tunnel; no value means that more bytes are needed. Other capsule types and
    // other context ids are dropped without an answer.
    auto next = decoder.next_capsule();
    if (!next.ok()) break;
    if (next.value()) {
      if (auto* dg = std::get_if<Capsule::Datagram>(&next.value()->value)) {
        auto split = capsule::split_context(dg->payload);
        if (split.ok() && split->context_id == kIpPacketContext) {
          self->forward(split->rest, cleanup.own, *pipe);
        }
      }
      continue;
    }
    auto in = pipe->inbound();
    if (!in.empty()) {
      decoder.push(in);
      pipe->consume(in.size());
      continue;
    }
    // Tested only once the buffered bytes are used up, so packets that came just before the end
    // are still forwarded.
    if (pipe->ended()) break;
    const bool woken = co_await pipe->wait_event();
    if (!woken) break;
  }
}

// Routes packets from the TUN to the client that owns the destination address. Unknown
// destinations and clients with a full queue lose the packet. `out` lives outside the callback to
// reuse its capacity.
asio::awaitable<void> Relay::Impl::tun_loop(std::shared_ptr<Impl> self) {
  std::vector<std::uint8_t> out;
  co_await read_tun(*self->tun, [&](std::span<const std::uint8_t> p) {
    auto dest = packet_address(p, false);
    if (!dest) return;
    auto it = self->clients.find(*dest);
    if (it == self->clients.end() || it->second->pending_outbound() > kMaxQueuedPerClient) return;
    out.clear();
    capsule::encode_ip_packet(p, out);
    it->second->queue(out);
    self->forwarded++;
  });
}

// The socket is bound and listening on return, so port() works before `io` runs. Each step is
// skipped after a failure, which keeps the first error for the message.
Result<std::shared_ptr<Relay>, std::string> Relay::start(asio::io_context& io, RelayConfig config) {
  auto impl = std::make_shared<Impl>(io, std::move(config));
  auto creds = ServerCredentials::create(impl->config.identity);
  if (!creds) return err(creds.error());
  impl->creds = std::move(creds).value();
  asio::error_code ec;
  impl->acceptor.open(impl->config.listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(impl->config.listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("listen: " + ec.message());
  // Reached only once listening has succeeded: after an error return above, the descriptor still
  // belongs to the caller.
  if (impl->config.tun_fd >= 0) {
    impl->tun.emplace(io, impl->config.tun_fd);
    impl->tun->non_blocking(true, ec);
    impl->tun_writer = std::make_unique<net::TunWriter>(
        impl->tun->native_handle(), has_vnet_header(impl->tun->native_handle()));
    asio::co_spawn(io, Impl::tun_loop(impl), asio::detached);
  }
  asio::co_spawn(io, Impl::accept_loop(impl), asio::detached);
  return std::shared_ptr<Relay>(new Relay(impl));
}

// The coroutines keep Impl alive by themselves, so dropping impl_ would not end them; stop does.
Relay::~Relay() {
  stop();
}

// Gives the port the system picked when the configured one is 0, and 0 once the acceptor is
// closed.
std::uint16_t Relay::port() const {
  asio::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Relay::set_faults(RelayFaults faults) {
  impl_->config.faults = std::move(faults);
}

// Three separate loads, so the values may be from slightly different moments.
RelayCounters Relay::counters() const {
  return {impl_->opened.load(), impl_->refused.load(), impl_->forwarded.load()};
}

// A second call does nothing, as when the destructor follows an explicit stop. The writer goes
// before the descriptor it writes to is closed.
void Relay::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::error_code ec;
  impl_->acceptor.close(ec);
  impl_->tun_writer.reset();
  if (impl_->tun) impl_->tun->close(ec);
  // A copy, because the cleanup in serve erases from the set and could otherwise do so during this
  // loop.
  auto pipes = impl_->pipes;
  for (const auto& p : pipes) p->close();
}

}  // namespace veskar::lab
