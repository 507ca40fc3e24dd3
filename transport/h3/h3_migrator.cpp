// Migration of HTTP/3 tunnels.
#include "transport/h3/h3_migrator.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/h3/tunnel_socket.h"

namespace veskar {

// Rebinds the connection's endpoint to a new socket, then polls until QUIC counts another
// validated path, the connection closes or the deadline passes. A closed connection is reported as
// Unreachable, a missed deadline as HandshakeTimeout.
asio::awaitable<Result<void, TransportError>> H3Migrator::migrate() {
  auto connection = connection_;  // stays alive while we wait, whatever the tunnel does
  auto& quic = connection->endpoint().connection();
  if (quic.closed()) co_return err(TransportError{TransportError::Unreachable, {}});
  // Read before the rebind, so that paths validated earlier don't count as success and a new one
  // can't be missed.
  const std::uint64_t baseline = quic.paths_validated();
  auto executor = co_await asio::this_coro::executor;
  auto socket = new_tunnel_socket(executor, quic.path().remote.address(), socket_hook_);
  if (!socket) co_return err(socket.error());
  if (auto moved = connection->endpoint().rebind(std::move(*socket)); !moved) {
    co_return err(TransportError::io(moved.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kMigrationWait;
  asio::steady_timer timer(executor);
  for (;;) {
    if (quic.closed()) co_return err(TransportError{TransportError::Unreachable, {}});
    if (quic.paths_validated() > baseline) co_return Result<void, TransportError>{};
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return err(TransportError{TransportError::HandshakeTimeout, {}});
    }
    timer.expires_after(kMigrationPoll);
    asio::error_code ec;
    // The wait's error is dropped on purpose: the loop decides by connection state and clock, so
    // an early wake-up only means another look.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace veskar
