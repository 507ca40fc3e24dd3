// Connect of the HTTP/2 MASQUE transport: TCP, TLS, HTTP/2, extended CONNECT, then the wait for
// the relay's address assignment, all under one deadline.
#include "transport/h2/masque_h2_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "transport/h2/h2_pipe.h"
#include "transport/h2/masque_tunnel.h"
#include "transport/masque/connect_ip_rules.h"

namespace veskar {
namespace {

using asio::experimental::as_tuple;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

TransportError error(TransportError::Kind kind) {
  return {kind, {}};
}

// The one ALPN protocol this transport speaks.
constexpr const char* kAlpnH2 = "h2";

// A null result is kept in tls_ and checked by connect(), since the constructor cannot return an
// error.
std::shared_ptr<const tls::ClientConfig> default_config() {
  auto config = tls::client_config(tls::web_pki_roots(), kAlpnH2);
  // Fails only if the system's GnuTLS refuses TLS 1.3 itself; connects then fail as Io.
  return config.ok() ? std::move(config).value() : nullptr;
}

// Closes a pipe that never made it into a tunnel (failure or abandonment).
struct PipeGuard {
  // The pipe's tasks hold their own references, so letting go of this one would leave the
  // connection running. Moving the pipe out leaves null here and disarms the guard.
  std::shared_ptr<H2Pipe> pipe;
  ~PipeGuard() {
    if (pipe) pipe->close();
  }
};

}  // namespace

MasqueH2Transport::MasqueH2Transport() : tls_(default_config()) {}

MasqueH2Transport::MasqueH2Transport(std::shared_ptr<const tls::ClientConfig> tls)
    : tls_(std::move(tls)) {}

std::string MasqueH2Transport::describe() const {
  return "MasqueH2Transport { " + hooks_description() + " }";
}

asio::awaitable<ConnectResult> MasqueH2Transport::connect(const Endpoint& endpoint,
                                                          const TransportCredential& credential) {
  // These checks come before any lookup or socket, so a wrong kind or credential costs no network
  // traffic. The kind is judged first.
  if (endpoint.transport != kind()) co_return err(error(TransportError::Unsupported));
  const auto* token = std::get_if<TransportCredential::AccessToken>(&credential.value);
  if (!token) co_return err(error(TransportError::AuthRejected));
  if (!tls_) co_return err(TransportError::io("TLS configuration unavailable"));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kConnectDeadline);
  // Stays empty if the attempt is cut off before open() returns.
  std::optional<ConnectResult> result;
  // The lambda captures this coroutine's locals by reference and must outlive its own coroutine,
  // so it is a named local and not a temporary in the expression below.
  auto attempt = [&]() -> asio::awaitable<void> {
    result.emplace(co_await open(endpoint, token->header_value));
  };
  // The first side to finish cancels the other, and both have ended before this resumes. as_tuple
  // turns the timer's cancellation into a value instead of an exception. Index 0 means the attempt
  // finished first.
  auto first = co_await (attempt() || deadline.async_wait(as_tuple(asio::use_awaitable)));
  // An attempt cut short by the deadline may still leave a result behind; it does not count.
  if (first.index() != 0 || !result) co_return err(error(TransportError::HandshakeTimeout));
  co_return std::move(*result);
}

// Both parameters are taken by value, so the coroutine keeps its own copies across every
// suspension.
asio::awaitable<ConnectResult> MasqueH2Transport::open(Endpoint endpoint,
                                                       SecretString token) const {
  auto ex = co_await asio::this_coro::executor;

  auto address = co_await resolve_relay(endpoint.host, endpoint.port);
  if (!address) co_return err(error(TransportError::Unreachable));
  const asio::ip::tcp::endpoint remote(to_asio(address->address), address->port);

  asio::ip::tcp::socket socket(ex);
  asio::error_code ec;
  socket.open(remote.protocol(), ec);
  if (ec) co_return err(TransportError::io(ec.message()));
  // Runs once open() has created the descriptor and before the connect sends its first packet; any
  // later and the handshake would leave on an unprepared socket.
  protect(socket.native_handle());
  auto [connect_ec] = co_await socket.async_connect(remote, as_tuple(asio::use_awaitable));
  if (connect_ec) co_return err(error(TransportError::Unreachable));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort

  const std::string name = masque::server_name(endpoint.host);
  if (!tls::valid_server_name(name)) co_return err(error(TransportError::Unsupported));
  auto session = tls::ClientSession::create(tls_, name);
  if (!session) co_return err(error(TransportError::Unsupported));
  // The stream works on what the session's get() returns, so the session must live as long as the
  // stream does. Sharing it lets the pipe hold it as its keepalive.
  auto owned_session = std::make_shared<tls::ClientSession>(std::move(session).value());
  tls::TlsStream stream(std::move(socket), owned_session->get());
  auto shaken = co_await stream.handshake();
  if (!shaken.ok()) co_return err(error(TransportError::Unreachable));
  // A TLS handshake can succeed without agreeing on a protocol, so this has to be tested
  // separately before HTTP/2 is spoken.
  if (owned_session->negotiated_alpn() != kAlpnH2) {
    co_return err(error(TransportError::Unsupported));
  }

  auto pipe = H2Pipe::create(H2Pipe::Role::Client, std::move(stream), owned_session, {});
  if (!pipe) co_return err(error(TransportError::Unreachable));
  PipeGuard guard{std::move(pipe).value()};
  // From here on the tasks are running, and each early return relies on the guard to stop them.
  guard.pipe->start();

  if (!masque::valid_token_header(token.reveal())) {
    co_return err(error(TransportError::AuthRejected));
  }
  auto headers = masque::connect_ip_headers(endpoint.host, endpoint.port, token.reveal());
  auto submitted = guard.pipe->submit_request(headers);
  // Wipes the header copies, one of which carries the token, whether or not the submit succeeded;
  // nghttp2 no longer needs them by then.
  for (auto& [name_, value] : headers) secure_clear(value);
  if (!submitted) {
    // A closed connection is the relay going away; anything else is a request nghttp2 refused.
    if (guard.pipe->failed()) co_return err(error(TransportError::Unreachable));
    co_return err(TransportError::io(submitted.error()));
  }

  // Headers are tested before ended(), so a refusal that also closes the stream, such as 403 with
  // END_STREAM, is judged by its status and not reported as Unreachable.
  while (!guard.pipe->headers_complete()) {
    if (guard.pipe->ended()) co_return err(error(TransportError::Unreachable));
    const bool ok_wait = co_await guard.pipe->wait_event();
    if (!ok_wait) co_return err(error(TransportError::Unreachable));
  }
  auto judged = masque::judge_status(guard.pipe->status().value_or(0));
  if (!judged.ok()) co_return err(judged.error());

  // The tunnel takes over the pipe here, and the guard no longer closes it.
  auto tunnel = std::make_unique<MasqueTunnel>(std::move(guard.pipe), address->address);
  // Has no time limit of its own; the deadline in connect() cancels it.
  auto assigned = co_await tunnel->wait_for_addresses();
  if (!assigned.ok()) co_return err(assigned.error());
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace veskar
