// CONNECT-IP over HTTP/3: connect.
#include "transport/h3/masque_h3_transport.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "transport/capsule/connect_ip_request.h"
#include "transport/h3/client_connection.h"
#include "transport/h3/connect_ip_rules.h"
#include "transport/h3/masque_h3_tunnel.h"
#include "transport/h3/tunnel_socket.h"

namespace veskar {

namespace {

TransportError unreachable() {
  return {TransportError::Unreachable, {}};
}

std::shared_ptr<const tls::ClientConfig> default_config() {
  auto config = tls::client_config(tls::web_pki_roots(), "h3");
  return config ? *config : nullptr;
}

// host:port as the request's authority; brackets for a bare IPv6 literal.
std::optional<std::string> authority(const std::string& host, std::uint16_t port) {
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@') {
      return std::nullopt;
    }
  }
  bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  if (bare_v6 && !IpAddress::parse(host)) return std::nullopt;
  return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

MasqueH3Transport::MasqueH3Transport() : tls_(default_config()) {}

MasqueH3Transport::MasqueH3Transport(std::shared_ptr<const tls::ClientConfig> tls)
    : tls_(std::move(tls)) {}

asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> MasqueH3Transport::connect(
    const Endpoint& endpoint, const TransportCredential& credential) {
  using namespace asio::experimental::awaitable_operators;
  if (endpoint.transport != TransportKind::masque_h3) {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }
  if (!credential.is_access_token())
    co_return err(TransportError{TransportError::AuthRejected, {}});
  const auto& token = std::get<TransportCredential::AccessToken>(credential.value).header_value;

  asio::steady_timer deadline(co_await asio::this_coro::executor, kH3ConnectDeadline);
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
  if (!tls_ || !tls::valid_server_name(endpoint.host)) {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }
  quic::ClientOptions options;
  options.tls_config = tls_;
  options.server_name = endpoint.host;
  options.keep_alive = kH3KeepAlive;
  auto started = h3::ClientConnection::start(std::move(*socket), {remote, relay->port}, options);
  if (!started) {
    switch (started.error().kind) {
      case quic::StartError::Kind::Tls:
        co_return err(TransportError{TransportError::Unsupported, {}});
      case quic::StartError::Kind::Socket:
        co_return err(unreachable());  // no route to the relay
      case quic::StartError::Kind::Quic:
        co_return err(TransportError::io(started.error().text));
    }
  }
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

  ConnectIpRequest target{IpTarget{IpTarget::Any{}}, std::nullopt};
  std::string path = target.to_path();
  auto host_port = authority(endpoint.host, endpoint.port);
  if (!host_port) co_return err(TransportError::io("invalid URI authority"));
  if (!ConnectIpRules::token_is_header_value(token.reveal())) {
    co_return err(TransportError{TransportError::AuthRejected, {}});
  }
  h3::Fields fields{{":method", "CONNECT"},
                    {":protocol", std::string(ConnectIpRules::kProtocol)},
                    {":scheme", "https"},
                    {":authority", *host_port},
                    {":path", path},
                    {"capsule-protocol", "?1"},
                    {std::string(ConnectIpRules::kTokenHeader), std::string(token.reveal())}};
  auto stream = connection->send_request(fields, false, ConnectIpRules::kTokenHeader);
  for (auto& field : fields) secure_clear(field.value);
  if (!stream) co_return err(unreachable());
  auto response = co_await connection->response(*stream);
  if (!response) co_return err(unreachable());
  if (auto refused = ConnectIpRules::judge_status(response->status)) co_return err(*refused);

  auto tunnel = std::make_unique<MasqueH3Tunnel>(connection, *stream, socket_hook());
  guard.kept = true;  // the tunnel owns the connection now and closes it when dropped
  if (auto assigned = co_await tunnel->wait_for_addresses(); !assigned) {
    co_return err(assigned.error());
  }
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace veskar
