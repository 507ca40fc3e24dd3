// Moves an HTTP/3 tunnel onto a fresh UDP socket after a network change and waits until the
// relay has answered on the new path.
#pragma once

#include <chrono>
#include <memory>

#include "core/transport.h"
#include "transport/h3/client_connection.h"

namespace veskar {

// How long the relay has to answer on the new path, and how often we look.
inline constexpr std::chrono::milliseconds kMigrationWait{1500};
inline constexpr std::chrono::milliseconds kMigrationPoll{20};

class H3Migrator final : public Migrator {
 public:
  H3Migrator(std::shared_ptr<h3::ClientConnection> connection, SocketHook socket_hook)
      : connection_(std::move(connection)), socket_hook_(std::move(socket_hook)) {}

  std::string describe() const override { return "H3Migrator { .. }"; }
  // The relay "has seen the new path" once QUIC validated it: our PATH_CHALLENGE on the new
  // path came back answered. ngtcp2 0.12 counts no PATH_CHALLENGE frames received, and the
  // answer to our own challenge proves the same reachability.
  asio::awaitable<Result<void, TransportError>> migrate() override;

 private:
  std::shared_ptr<h3::ClientConnection> connection_;
  SocketHook socket_hook_;
};

}  // namespace veskar
