// The client side of HTTP/3 over our QUIC driver: control stream, request streams read into
// messages, and raw HTTP/3 datagrams. Runs on the executor of its socket; coroutines wait on
// its waker.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transport/h3/session.h"
#include "transport/quic/client_endpoint.h"
#include "transport/quic/datagram_queue.h"
#include "transport/quic/waker.h"

namespace veskar::h3 {

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Starts QUIC on `socket` towards `remote`; the handshake goes on in the background.
  static Result<std::shared_ptr<ClientConnection>, quic::StartError> start(
      asio::ip::udp::socket socket, const quic::Endpoint& remote,
      const quic::ClientOptions& options);
  ~ClientConnection();

  // Waits until QUIC is up, our control stream is open and the peer's SETTINGS have arrived.
  // Fails with the reason the connection closed.
  asio::awaitable<Result<void, std::string>> ready();

  // Opens a request stream and sends the HEADERS frame of `fields` (the field named
  // `sensitive` never indexed); `end_stream` ends our side at once.
  Result<std::int64_t, std::string> send_request(const Fields& fields, bool end_stream,
                                                 std::string_view sensitive = {});
  // Waits for the final response headers of `stream_id`.
  asio::awaitable<Result<Response, std::string>> response(std::int64_t stream_id);

  // Body bytes of a request stream as DATA frame payload, in arrival order.
  std::optional<std::vector<std::uint8_t>> take_data(std::int64_t stream_id);
  // True once the peer ended or reset the stream and every byte was taken.
  bool stream_done(std::int64_t stream_id) const;
  Result<void, std::string> send_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                      bool fin);
  // Bytes sent on a request stream that the peer has not acknowledged yet.
  std::uint64_t stream_backlog(std::int64_t stream_id) const {
    return endpoint_->connection().stream_backlog(stream_id);
  }

  // The oldest datagram received, valid until it is popped or the executor turns.
  std::optional<std::span<const std::uint8_t>> front_datagram() const;
  void pop_datagram();
  // `head` followed by `body` as one datagram.
  Result<void, quic::DatagramRefusal> send_datagram(std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> body = {});
  std::optional<std::size_t> max_datagram_size() const;

  const std::optional<Settings>& peer_settings() const { return session_.peer_settings(); }
  bool closed() const { return endpoint_->connection().closed(); }
  const std::string& close_reason() const { return endpoint_->connection().close_reason(); }
  quic::ClientEndpoint& endpoint() { return *endpoint_; }
  std::shared_ptr<quic::ClientEndpoint> shared_endpoint() const { return endpoint_; }
  quic::Waker& waker() { return waker_; }

  // Closes the QUIC connection with application error `app_error` and an empty reason.
  void close(std::uint64_t app_error);

 private:
  struct RequestStream {
    explicit RequestStream(Session& session, std::int64_t id) : reader(session, id) {}
    MessageReader reader;
    std::optional<Response> response;
    std::optional<std::string> error;
    std::deque<std::vector<std::uint8_t>> data;
    bool fin = false;
  };

  ClientConnection() : session_(Role::client) {}
  void on_handshake();
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin);
  void on_stream_reset(std::int64_t id);
  void on_datagram(std::span<const std::uint8_t> datagram);
  void connection_error(const H3Error& error);

  Session session_;
  std::shared_ptr<quic::ClientEndpoint> endpoint_;
  quic::Waker waker_;
  std::optional<std::int64_t> control_stream_;
  std::optional<std::string> failure_;
  std::map<std::int64_t, RequestStream> requests_;
  // A receiver that falls behind loses the oldest datagrams, as the network might.
  quic::DatagramQueue datagrams_{quic::kDatagramReceiveBuffer};
};

}  // namespace veskar::h3
