// A client QUIC endpoint: one UDP socket (replaceable for migration) with its receive loop,
// carrying one client Connection.
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transport/quic/connection.h"

namespace veskar::quic {

// Why a client endpoint could not start.
struct StartError {
  enum class Kind { Socket, Tls, Quic };
  Kind kind = Kind::Quic;
  std::string text;
};

class ClientEndpoint : public std::enable_shared_from_this<ClientEndpoint> {
 public:
  // Starts the connection to `remote` over `socket` (bound, not yet used) and sends the first
  // flight. Socket: the socket cannot reach `remote`; Tls: the TLS configuration refused the
  // session (an invalid server name and the like); Quic: ngtcp2 refused.
  static Result<std::shared_ptr<ClientEndpoint>, StartError> start(asio::ip::udp::socket socket,
                                                                   const Endpoint& remote,
                                                                   const ClientOptions& options,
                                                                   Events events);
  ~ClientEndpoint();

  Connection& connection() { return *connection_; }
  std::shared_ptr<Connection> shared_connection() const { return connection_; }

  // Moves the connection onto `socket` (immediate migration). On failure the endpoint stays on
  // its old socket and `socket` is closed.
  Result<void, std::string> rebind(asio::ip::udp::socket socket);

  // Closes the connection with `app_error` and an empty reason, and stops reading.
  void close(std::uint64_t app_error);

 private:
  ClientEndpoint() = default;
  void read(std::shared_ptr<asio::ip::udp::socket> socket);
  void send(const Endpoint& to, std::span<const std::uint8_t> packets, std::size_t segment);
  static Result<asio::ip::udp::socket, std::string> connect_socket(asio::ip::udp::socket socket,
                                                                   const Endpoint& remote);

  std::shared_ptr<asio::ip::udp::socket> socket_;
  Endpoint remote_;
  Endpoint local_;  // of the current socket
  std::shared_ptr<Connection> connection_;
  std::vector<std::uint8_t> rx_buffer_;
  Endpoint sender_;
  bool segmentation_ = true;  // cleared where the kernel refuses UDP_SEGMENT
};

}  // namespace veskar::quic
