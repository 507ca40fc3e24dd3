// Lab relay over HTTP/3: CONNECT-IP request checks, address assignment and packet forwarding on
// our QUIC server endpoint and HTTP/3 server connection.
#include "lab/relay/h3_relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <map>

#include "lab/relay/addresses.h"
#include "lab/relay/malformed.h"
#include "lab/tls_server.h"
#include "lab/tun.h"
#include "platform/net/tun_writer.h"
#include "transport/capsule/h3dgram.h"
#include "transport/capsule/varint.h"
#include "transport/h3/server_connection.h"
#include "transport/masque/connect_ip_rules.h"

namespace veskar::lab {
namespace {

using asio::experimental::as_tuple;

// A capsule header announcing one byte more than clients accept: type 0, length 65,552.
constexpr std::uint8_t kOversizeHeader[] = {0x00, 0x80, 0x01, 0x00, 0x10};
// Path prefix of CONNECT-IP requests (RFC 9484 section 4.6, default template).
constexpr std::string_view kMasqueIpPathPrefix = "/.well-known/masque/ip/";
// Capsule bytes queued per client before packets from the TUN are dropped, as a router would.
constexpr std::uint64_t kMaxQueuedPerClient = 4 * 1024 * 1024;
// Socket buffers of the relay's UDP socket, as the clients ask for theirs.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// One open tunnel. `tunnels` and `clients` share it, and the weak pointer keeps neither map from
// letting a closed connection go.
struct Client {
  std::weak_ptr<h3::ServerConnection> connection;
  std::int64_t stream = -1;
  std::uint64_t quarter_stream_id = 0;
  h3dgram::IpPacketPrefix prefix;  // of the client's datagrams
  std::vector<IpAddress> own;
  CapsuleDecoder decoder;
};

}  // namespace

// Holds all the relay's state. The HTTP/3 handlers reach it through weak pointers, while the TUN
// loop holds a strong one until its reading ends.
struct H3Relay::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, RelayConfig cfg) : io(io), config(std::move(cfg)) {}

  asio::io_context& io;
  RelayConfig config;
  std::shared_ptr<ServerCredentials> creds;
  std::shared_ptr<quic::ServerEndpoint> endpoint;
  std::optional<asio::posix::stream_descriptor> tun;
  std::unique_ptr<net::TunWriter> tun_writer;  // after tun: gone before the descriptor closes
  // Keyed by the connection's address and holding one tunnel each. drop() must remove the entry
  // when a connection closes, or a later connection at the same address would seem to have a
  // tunnel.
  std::map<const h3::ServerConnection*, std::shared_ptr<Client>> tunnels;
  // Routes packets from the TUN by destination. A client appears once for each address it was
  // assigned, the same ones as in its `own`.
  std::map<IpAddress, std::shared_ptr<Client>> clients;
  // Only counts up, so the addresses of a dropped tunnel do not go to the next client.
  std::uint32_t next_client = 0;
  bool stopped = false;
  RelayCounters counters;
  std::uint64_t migrations = 0;

  // The order decides which status a request with several faults gets: a forced status wins, then
  // method, protocol, path and token. The token check comes last, so a request refused for another
  // reason never reaches it. Without a `token_check` nobody gets in.
  int judge(const h3::Request& request, const RelayFaults& faults) const {
    if (faults.status) return *faults.status;
    if (request.method != "CONNECT") return 405;
    if (request.protocol != masque::kConnectIpProtocol) return 501;
    if (!request.path || request.path->rfind(kMasqueIpPathPrefix, 0) != 0) return 404;
    auto token = request.header(masque::kTokenHeader);
    if (!token || !config.token_check || !config.token_check(*token)) return 401;
    return 200;
  }

  // Opens a tunnel: judge, answer 200, register the client, then send the first capsules as one
  // block. Their order in `out` is the order the client reads them in.
  void on_request(h3::ServerConnection& c, std::int64_t id, const h3::Request& request) {
    const RelayFaults faults = config.faults;
    if (tunnels.count(&c)) {
      (void)c.respond(id, {429, {}}, true);  // one tunnel per connection
      return;
    }
    const int status = judge(request, faults);
    if (status != 200) {
      counters.requests_refused++;
      (void)c.respond(id, {status, {}}, false);
      return;
    }
    // For `close_early` the 200 also ends the stream. Such a request registers no client and is
    // not counted as an opened tunnel.
    if (!c.respond(id, {200, {}}, faults.close_early)) return;
    if (faults.close_early) return;
    counters.tunnels_opened++;

    auto client = std::make_shared<Client>();
    client->connection = c.weak_from_this();
    client->stream = id;
    // Request streams are numbered 0, 4, 8 and so on, and HTTP/3 datagrams name them by a quarter
    // of that: stream 8 becomes 2.
    client->quarter_stream_id = static_cast<std::uint64_t>(id) / 4;
    client->prefix = h3dgram::ip_packet_prefix(client->quarter_stream_id);
    tunnels[&c] = client;
    const std::uint32_t n = next_client++;
    std::vector<AddressEntry> entries = {{0, pool_address(config.v4_pool, n + 2), 32}};
    if (config.v6_pool) entries.push_back({0, pool_address(*config.v6_pool, n + 2), 128});
    std::vector<std::uint8_t> out;
    // Goes into `out` first, so the client meets a packet before it has any address.
    if (faults.early_datagram) {
      const std::uint8_t stray[] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17,
                                    0,    0, 0, 0,  0, 0, 0, 0, 0,  0};
      capsule::encode_ip_packet(stray, out);
    }
    // Without an assignment `own` stays empty, so with a TUN forward() drops whatever this client
    // sends, and no TUN packet finds it. Echoing still works.
    if (!faults.no_address_assign) {
      Capsule{Capsule::AddressAssign{entries}}.encode(out);
      for (const auto& e : entries) {
        client->own.push_back(e.address);
        clients[e.address] = client;
      }
    }
    Capsule{Capsule::RouteAdvertisement{config.routes}}.encode(out);
    if (faults.oversize_capsule) {
      out.insert(out.end(), std::begin(kOversizeHeader), std::end(kOversizeHeader));
    }
    if (faults.malformed_flood) append_malformed_capsules(out);
    (void)c.send_data(id, out, false);
    if (faults.malformed_flood) {
      for (const auto& d : malformed_datagrams(client->quarter_stream_id)) (void)c.send_datagram(d);
    }
  }

  // Takes bytes of the tunnel's own stream and ignores other streams. The decoder lives in the
  // client because a capsule may be split over several calls.
  void on_data(h3::ServerConnection& c, std::int64_t id, std::span<const std::uint8_t> bytes) {
    auto it = tunnels.find(&c);
    if (it == tunnels.end() || it->second->stream != id) return;
    // A copy of the pointer, so the client outlives this loop even if its map entry goes
    // meanwhile.
    auto client = it->second;
    client->decoder.push(bytes);
    // One push may complete no capsule or several, so read until none is left. Only DATAGRAM
    // capsules with the IP packet context are forwarded; the others are skipped.
    for (;;) {
      auto next = client->decoder.next_capsule();
      if (!next || !*next) break;  // a broken stream is the client's loss
      if (auto* dg = std::get_if<Capsule::Datagram>(&(*next)->value)) {
        auto split = capsule::split_context(dg->payload);
        if (split && split->context_id == kIpPacketContext) forward(split->rest, *client);
      }
    }
  }

  // Datagrams belong to a connection, not a stream, so the quarter stream id inside must match the
  // tunnel's. Mismatches and undecodable ones are dropped without an answer.
  void on_datagram(h3::ServerConnection& c, std::span<const std::uint8_t> bytes) {
    auto it = tunnels.find(&c);
    if (it == tunnels.end()) return;
    auto decoded = h3dgram::decode(bytes);
    if (!decoded || decoded->quarter_stream_id != it->second->quarter_stream_id ||
        decoded->context_id != kIpPacketContext) {
      return;
    }
    forward(decoded->payload, *it->second);
  }

  // Both the end of a stream and the close of a connection lead here, so a second call must find
  // nothing and return. The addresses go first, as they are read through the entry that is then
  // erased.
  void drop(const h3::ServerConnection& c) {
    auto it = tunnels.find(&c);
    if (it == tunnels.end()) return;
    for (const auto& a : it->second->own) clients.erase(a);
    tunnels.erase(it);
  }

  // Without a TUN the packet goes back to its sender, with no look at its addresses.
  void forward(std::span<const std::uint8_t> packet, Client& from) {
    if (!tun) {
      send_to(from, packet);
      return;
    }
    // A client may only send from the addresses it was given.
    auto source = packet_address(packet, true);
    if (!source || std::find(from.own.begin(), from.own.end(), *source) == from.own.end()) return;
    if (tun_writer->write(packet)) counters.packets_forwarded++;
  }

  // A packet to a client: as a datagram when it fits, else as a capsule on its stream.
  void send_to(Client& to, std::span<const std::uint8_t> packet) {
    auto c = to.connection.lock();
    if (!c) return;
    auto limit = c->connection()->max_datagram_size();
    // Room taken ahead of the packet: the quarter stream id plus one byte of context id. For
    // stream 0 that is 1 + 1 = 2 bytes, so a limit of 1,200 lets packets of up to 1,198 through as
    // datagrams.
    const std::size_t prefix = varint::encoded_length(to.quarter_stream_id) + 1;
    if (limit && packet.size() + prefix <= *limit) {
      auto sent = c->send_datagram(to.prefix.view(), packet);
      if (sent) {
        counters.packets_forwarded++;
        return;
      }
      // Any other refusal falls through to the capsule path; on a closed connection that would be
      // pointless.
      if (sent.error() == quic::DatagramRefusal::Closed) return;
    }
    // Tested before the packet is added, so a slow reader's queue can pass the limit by one
    // capsule but grows no further.
    if (c->connection()->stream_backlog(to.stream) > kMaxQueuedPerClient) return;
    std::vector<std::uint8_t> out;
    capsule::encode_ip_packet(packet, out);
    if (c->send_data(to.stream, out, false)) counters.packets_forwarded++;
  }

  // Takes the pointer by value: the coroutine's frame then owns a share of Impl, and the callback
  // can use `self` for as long as the loop runs. Packets for addresses without a client are
  // dropped.
  static asio::awaitable<void> tun_loop(std::shared_ptr<Impl> self) {
    co_await read_tun(*self->tun, [&](std::span<const std::uint8_t> p) {
      auto dest = packet_address(p, false);
      if (!dest) return;
      auto it = self->clients.find(*dest);
      if (it != self->clients.end()) self->send_to(*it->second, p);
    });
  }
};

Result<std::shared_ptr<H3Relay>, std::string> H3Relay::start(asio::io_context& io,
                                                             RelayConfig config) {
  auto impl = std::make_shared<Impl>(io, std::move(config));
  auto creds = ServerCredentials::create(impl->config.identity);
  if (!creds) return err(creds.error());
  impl->creds = std::move(creds).value();
  asio::ip::udp::endpoint listen(impl->config.listen.address(), impl->config.listen.port());
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  socket.open(listen.protocol(), ec);
  if (!ec) socket.bind(listen, ec);
  if (ec) return err("listen: " + ec.message());
  // From here `ec` is not checked: a system that refuses the size leaves smaller buffers, and the
  // relay still works.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);

  // The endpoint's connection factory holds the handler and Impl holds the endpoint, so a strong
  // pointer in these callbacks would form a cycle and Impl would never be freed.
  std::weak_ptr<Impl> weak = impl;
  auto handler = std::make_shared<h3::ServerHandler>();
  handler->request = [weak](h3::ServerConnection& c, std::int64_t id, const h3::Request& r) {
    if (auto self = weak.lock()) self->on_request(c, id, r);
  };
  handler->data = [weak](h3::ServerConnection& c, std::int64_t id,
                         std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->on_data(c, id, bytes);
  };
  handler->datagram = [weak](h3::ServerConnection& c, std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->on_datagram(c, bytes);
  };
  handler->stream_end = [weak](h3::ServerConnection& c, std::int64_t) {
    if (auto self = weak.lock()) self->drop(c);
  };
  handler->closed = [weak](h3::ServerConnection& c) {
    if (auto self = weak.lock()) self->drop(c);
  };
  handler->migrated = [weak](h3::ServerConnection&) {
    if (auto self = weak.lock()) self->migrations++;
  };
  std::string alpn = impl->config.faults.alpn.value_or("h3");
  impl->endpoint = quic::ServerEndpoint::start(
      std::move(socket), impl->creds->get(),
      [handler] { return std::make_shared<h3::ServerConnection>(handler); }, alpn);
  if (impl->config.tun_fd >= 0) {
    // From here the descriptor object owns the file descriptor and closes it. A negative `tun_fd`
    // means echo mode.
    impl->tun.emplace(io, impl->config.tun_fd);
    impl->tun->non_blocking(true, ec);
    impl->tun_writer = std::make_unique<net::TunWriter>(
        impl->tun->native_handle(), has_vnet_header(impl->tun->native_handle()));
    // The loop keeps Impl alive until reading ends, so dropping the H3Relay is not enough by
    // itself: its destructor calls stop(), which closes the TUN.
    asio::co_spawn(io, Impl::tun_loop(impl), asio::detached);
  }
  return std::shared_ptr<H3Relay>(new H3Relay(impl));
}

H3Relay::~H3Relay() {
  stop();
}

std::uint16_t H3Relay::port() const {
  return impl_->endpoint->local_endpoint().port();
}

// Applies to requests judged from now on. The ALPN was handed to the endpoint in start(), so
// changing it here has no effect.
void H3Relay::set_faults(RelayFaults faults) {
  impl_->config.faults = std::move(faults);
}

RelayCounters H3Relay::counters() const {
  return impl_->counters;
}

std::uint64_t H3Relay::migrations() const {
  return impl_->migrations;
}

// May be called more than once, as main() does by way of the signal handler and then the
// destructor. The writer uses the TUN's native descriptor, so it goes before the close.
void H3Relay::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->endpoint->stop();
  asio::error_code ec;
  impl_->tun_writer.reset();
  if (impl_->tun) impl_->tun->close(ec);
  impl_->tunnels.clear();
  impl_->clients.clear();
}

}  // namespace veskar::lab
