// CONNECT-IP over HTTP/3: connect.
#include "transport/h3/masque_h3_transport.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "transport/h3/client_connection.h"
#include "transport/h3/masque_h3_tunnel.h"
#include "transport/h3/tunnel_socket.h"
#include "transport/masque/connect_ip_rules.h"

namespace veskar {

namespace {

TransportError unreachable() {
  return {TransportError::Unreachable, {}};
}

// A failed build becomes null here instead of an error, so the default constructor still succeeds
// and open() reports Unsupported on the first connect.
std::shared_ptr<const tls::ClientConfig> default_config() {
  auto config = tls::client_config(tls::web_pki_roots(), "h3");
  return config ? *config : nullptr;
}

}  // namespace

TransportError h3_start_failure(const quic::StartError& error) {
  switch (error.kind) {
    case quic::StartError::Kind::Socket:
      return unreachable();  // no route to the relay
    case quic::StartError::Kind::Tls:
    case quic::StartError::Kind::Quic:
      break;
  }
  return {TransportError::Unsupported, {}};
}

MasqueH3Transport::MasqueH3Transport() : tls_(default_config()) {}

MasqueH3Transport::MasqueH3Transport(std::shared_ptr<const tls::ClientConfig> tls)
    : tls_(std::move(tls)) {}

asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> MasqueH3Transport::connect(
    const Endpoint& endpoint, const TransportCredential& credential) {
  using namespace asio::experimental::awaitable_operators;
  // The kind is checked before the credential, so an endpoint of another kind gives Unsupported
  // even when its credential would be rejected too. Both checks come before any network work.
  if (endpoint.transport != TransportKind::masque_h3) {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }
  if (!credential.is_access_token())
    co_return err(TransportError{TransportError::AuthRejected, {}});
  const auto& token = std::get<TransportCredential::AccessToken>(credential.value).header_value;

  asio::steady_timer deadline(co_await asio::this_coro::executor, kH3ConnectDeadline);
  // Whichever side finishes first cancels the other: index 0 holds the result of open(), index 1
  // means the timer won. A cancelled open() unwinds its locals, and these close the connection.
  // Passing the endpoint and token by value gives that coroutine its own copies across
  // suspensions.
  auto outcome = co_await (open(endpoint, token) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return err(TransportError{TransportError::HandshakeTimeout, {}});
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> MasqueH3Transport::open(
    Endpoint endpoint, SecretString token) {
  auto executor = co_await asio::this_coro::executor;
  auto relay = co_await resolve_relay(endpoint.host, endpoint.port);
  if (!relay) co_return err(unreachable());
  const auto remote = to_asio(relay->address);

  auto socket = new_tunnel_socket(executor, remote, socket_hook());
  if (!socket) co_return err(socket.error());
  const std::string server_name = masque::server_name(endpoint.host);
  // Checked ahead of start(), so a null configuration or a host that cannot serve as a TLS server
  // name ends here without a QUIC handshake.
  if (!tls_ || !tls::valid_server_name(server_name)) {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }
  quic::ClientOptions options;
  options.tls_config = tls_;
  options.server_name = server_name;
  options.keep_alive = kH3KeepAlive;
  auto started = h3::ClientConnection::start(std::move(*socket), {remote, relay->port}, options);
  if (!started) co_return err(h3_start_failure(started.error()));
  auto connection = *started;
  // From here on, leaving by any path (error, deadline) closes the connection.
  struct CloseUnlessKept {
    std::shared_ptr<h3::ClientConnection> connection;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) connection->close(0);
    }
  } guard{connection};

  if (auto ready = co_await connection->ready(); !ready) co_return err(unreachable());
  // Extended CONNECT needs the relay's consent (RFC 9220 section 3).
  if (!connection->peer_settings()->enable_connect_protocol) {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }

  // The token is judged only after QUIC and HTTP/3 set-up, so a malformed one costs a handshake
  // but never reaches the relay in a request.
  if (!masque::valid_token_header(token.reveal())) {
    co_return err(TransportError{TransportError::AuthRejected, {}});
  }
  h3::Fields fields;
  for (auto& [name, value] :
       masque::connect_ip_headers(endpoint.host, endpoint.port, token.reveal())) {
    fields.push_back({std::move(name), std::move(value)});
  }
  auto stream = connection->send_request(fields, false, masque::kTokenHeader);
  // These fields hold the token in clear. Wiping them before the stream is checked covers the
  // failure path as well.
  for (auto& field : fields) secure_clear(field.value);
  if (!stream) co_return err(unreachable());
  auto response = co_await connection->response(*stream);
  if (!response) co_return err(unreachable());
  if (auto judged = masque::judge_status(response->status); !judged) co_return err(judged.error());

  // From here two owners could close the connection, so the guard is released right after the
  // tunnel exists and before the next suspension. If the relay answers 200 but assigns no address,
  // the deadline destroys this frame, and the tunnel in it does the closing.
  auto tunnel = std::make_unique<MasqueH3Tunnel>(connection, *stream, socket_hook());
  guard.kept = true;  // the tunnel owns the connection now and closes it when dropped
  if (auto assigned = co_await tunnel->wait_for_addresses(); !assigned) {
    co_return err(assigned.error());
  }
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace veskar
