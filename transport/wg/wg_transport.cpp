// WireGuard transport: key decoding, the relay's address, the UDP socket and the connect-time
// handshake.
#include "transport/wg/wg_transport.h"

#include <sys/socket.h>

#include <utility>

#include "platform/random.h"
#include "transport/wg/engine.h"
#include "transport/wg/wg_tunnel.h"

namespace veskar {
namespace {

// A failure told by its kind alone, with no detail text.
TransportError failure(TransportError::Kind kind) {
  return {kind, {}};
}

// Socket buffers that absorb bursts at full rate: the forced options pass the system maximum
// where the process may (the daemon is privileged); the plain ones are the fallback.
constexpr int kSocketBuffer = 4 << 20;

void size_buffers(asio::ip::udp::socket& socket) {
  const int fd = socket.native_handle();
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The result of the plain option is ignored: a smaller buffer is no reason to fail the
    // connection.
    if (::setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof(kSocketBuffer));
    }
  }
}

}  // namespace

Result<wg::SecretKey, TransportError> decode_key(std::string_view text) {
  auto key = wg::decode_secret_key(text);
  if (!key) return err(TransportError::io("invalid WireGuard key"));
  return std::move(key).value();
}

std::string WgTransport::describe() const {
  return "WgTransport { " + hooks_description() + " }";
}

// The references are read up to the end of the name lookup, so the caller has to keep both objects
// alive while it awaits. Kind, credential and keys are checked before any lookup or socket, and
// the first failure in that order is the one reported.
asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> WgTransport::connect(
    const Endpoint& endpoint, const TransportCredential& credential) {
  if (endpoint.transport != TransportKind::wg) co_return err(failure(TransportError::Unsupported));
  if (!credential.is_wire_guard()) co_return err(failure(TransportError::AuthRejected));
  auto private_key =
      decode_key(std::get<TransportCredential::WireGuard>(credential.value).private_key.reveal());
  if (!private_key) co_return err(private_key.error());
  if (!endpoint.wg_public_key) co_return err(failure(TransportError::Unsupported));
  auto peer_key = decode_key(*endpoint.wg_public_key);
  if (!peer_key) co_return err(peer_key.error());

  const auto relay = co_await resolve_relay(endpoint.host, endpoint.port);
  if (!relay) co_return err(failure(TransportError::Unreachable));
  const asio::ip::udp::endpoint remote(to_asio(relay->address), relay->port);

  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (ec) co_return err(TransportError::io(ec.message()));
  // The hook gets a socket that is bound but not yet connected. This must precede connect(), which
  // already makes the kernel choose a route and a source address.
  protect(socket.native_handle());
  // Sends nothing. It restricts the socket to the relay's datagrams and lets a port-unreachable
  // answer surface as an error on a later operation.
  socket.connect(remote, ec);
  if (ec) co_return err(TransportError::io(ec.message()));
  size_buffers(socket);

  wg::WgConfig config;
  config.private_key = *private_key;
  // The configuration has its copy by now, so this one is erased before the coroutine suspends for
  // the handshake.
  private_key->wipe();
  std::copy(peer_key->reveal().begin(), peer_key->reveal().end(), config.peer_public_key.begin());
  config.persistent_keepalive = kPersistentKeepalive;
  config.sender_index = random_u32();
  config.handshake_limit = kHandshakeLimit;
  config.mtu = kTunnelMtu;
  auto tunnel = std::make_unique<WgTunnel>(
      std::move(socket), std::make_unique<wg::WgEngine>(std::move(config), wg::Clock::now()));

  // There are three outcomes: an error from the tunnel, false when the attempts ran out
  // unanswered, and true for a session. On the first two the tunnel is destroyed on return, and
  // the socket it took over goes with it.
  auto done = co_await tunnel->handshake(kHandshakeAttempts, kAttemptWait);
  if (!done) co_return err(done.error());
  if (!*done) co_return err(failure(TransportError::HandshakeTimeout));
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace veskar
