// A server QUIC endpoint: one UDP socket shared by many connections, packets routed by
// destination connection id (all ids a connection issued, so clients may migrate), new
// connections accepted from client Initials.
#pragma once

#include <asio/ip/udp.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "transport/quic/connection.h"
#include "transport/quic/send_thread.h"

namespace veskar::quic {

// Whoever drives the protocol above one server connection (HTTP/3).
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // The events of the connection about to be made; closures should hold the owner weakly.
  virtual Events events() = 0;
  // The connection, once made; called before its first packet is read.
  virtual void attach(std::shared_ptr<Connection> connection) = 0;
};

class ServerEndpoint : public std::enable_shared_from_this<ServerEndpoint> {
 public:
  using OwnerFactory = std::function<std::shared_ptr<ConnectionOwner>()>;

  // Serves on `socket` (bound). `credentials` must outlive the endpoint. `alpn` is the one
  // protocol offered ("" offers none).
  static std::shared_ptr<ServerEndpoint> start(asio::ip::udp::socket socket,
                                               gnutls_certificate_credentials_t credentials,
                                               OwnerFactory factory, std::string alpn = "h3");
  ~ServerEndpoint();

  Endpoint local_endpoint() const;
  std::size_t connection_count() const { return owners_.size(); }
  // Closes every connection with application error 0 and stops serving.
  void stop();

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ConnectionOwner> owner;
  };

  ServerEndpoint() = default;
  void read();
  void on_packet(const Endpoint& from, std::span<const std::uint8_t> packet,
                 std::vector<std::shared_ptr<Connection>>& touched);
  void accept(const Endpoint& from, std::span<const std::uint8_t> packet);
  void forget(const Connection* connection);
  static std::string key(const ngtcp2_cid& cid);
  static std::string key(const std::uint8_t* data, std::size_t length);

  asio::ip::udp::socket* socket_ = nullptr;
  std::unique_ptr<asio::ip::udp::socket> socket_storage_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  OwnerFactory factory_;
  std::string alpn_;
  std::vector<std::uint8_t> static_secret_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>>
      routes_;  // connection id -> connection
  std::map<const Connection*, std::shared_ptr<Entry>> owners_;
  std::vector<std::uint8_t> rx_buffer_;
  Endpoint sender_;
  Endpoint local_;
  bool stopped_ = false;
  std::unique_ptr<SendThread> send_thread_;  // until stop
};

}  // namespace veskar::quic
