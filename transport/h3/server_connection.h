// The server side of HTTP/3 over a QUIC server connection: our control stream, the client's
// SETTINGS, request streams read into messages, responses, body bytes and HTTP/3 datagrams,
// all reported to a handler on the endpoint's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transport/h3/session.h"
#include "transport/quic/server_endpoint.h"

namespace veskar::h3 {

class ServerConnection;

// What the application above the server does; every call comes on the executor.
struct ServerHandler {
  // A request's headers (already checked); answer with `respond`.
  std::function<void(ServerConnection&, std::int64_t stream_id, const Request&)> request;
  // DATA frame payload of a request stream.
  std::function<void(ServerConnection&, std::int64_t stream_id, std::span<const std::uint8_t>)>
      data;
  // The request stream ended (cleanly or not).
  std::function<void(ServerConnection&, std::int64_t stream_id)> stream_end;
  std::function<void(ServerConnection&, std::span<const std::uint8_t>)> datagram;
  std::function<void(ServerConnection&)> closed;
  // The client moved to a new path, which QUIC validated.
  std::function<void(ServerConnection&)> migrated;
};

class ServerConnection : public quic::ConnectionOwner,
                         public std::enable_shared_from_this<ServerConnection> {
 public:
  explicit ServerConnection(std::shared_ptr<const ServerHandler> handler)
      : session_(Role::server), handler_(std::move(handler)) {}

  quic::Events events() override;
  void attach(std::shared_ptr<quic::Connection> connection) override;

  Result<void, std::string> respond(std::int64_t stream_id, const Response& response,
                                    bool end_stream);
  Result<void, std::string> send_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                      bool fin);
  // `head` followed by `body` as one datagram.
  Result<void, quic::DatagramRefusal> send_datagram(std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> body = {});
  void reset_stream(std::int64_t stream_id, ErrorCode code);
  void close(std::uint64_t app_error);

  const std::optional<Settings>& peer_settings() const { return session_.peer_settings(); }
  quic::Connection* connection() const { return connection_.get(); }
  // Free for the application's own per-connection state.
  std::shared_ptr<void> user;

 private:
  void on_handshake();
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin);
  void connection_error(const H3Error& error);

  Session session_;
  std::shared_ptr<const ServerHandler> handler_;
  std::shared_ptr<quic::Connection> connection_;
  std::map<std::int64_t, MessageReader> requests_;
};

}  // namespace veskar::h3
