// Client QUIC endpoint over an Asio UDP socket.
#include "transport/quic/client_endpoint.h"

#include <cerrno>

#include "transport/quic/udp_batch.h"

namespace veskar::quic {

namespace {
constexpr std::size_t kRxBufferSize = 65536;  // any UDP payload
constexpr int kRxBatch = 64;                  // reads per wake-up before sending
}  // namespace

Result<asio::ip::udp::socket, std::string> ClientEndpoint::connect_socket(
    asio::ip::udp::socket socket, const Endpoint& remote) {
  // A connected socket learns its source address from the route, which names the path, and
  // takes datagrams from the relay only.
  asio::error_code ec;
  socket.connect(remote, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return err(ec.message());
  enable_receive_coalescing(socket.native_handle());
  return socket;
}

Result<std::shared_ptr<ClientEndpoint>, StartError> ClientEndpoint::start(
    asio::ip::udp::socket socket, const Endpoint& remote, const ClientOptions& options,
    Events events) {
  auto executor = socket.get_executor();
  auto connected = connect_socket(std::move(socket), remote);
  if (!connected) return err(StartError{StartError::Kind::Socket, connected.error()});
  std::shared_ptr<ClientEndpoint> self(new ClientEndpoint());
  self->socket_ = std::make_shared<asio::ip::udp::socket>(std::move(*connected));
  self->remote_ = remote;
  self->rx_buffer_.resize(kRxBufferSize);
  asio::error_code ec;
  Path path{self->socket_->local_endpoint(ec), remote};
  if (ec) return err(StartError{StartError::Kind::Socket, ec.message()});
  self->local_ = path.local;
  std::weak_ptr<ClientEndpoint> weak = self;
  auto made = Connection::client(
      executor, path, options,
      [weak](const Endpoint& to, std::span<const std::uint8_t> packets, std::size_t segment) {
        if (auto endpoint = weak.lock()) endpoint->send(to, packets, segment);
      },
      std::move(events));
  if (!made) {
    bool tls = made.error().rfind("TLS: ", 0) == 0;
    return err(StartError{tls ? StartError::Kind::Tls : StartError::Kind::Quic, made.error()});
  }
  self->connection_ = std::move(*made);
  self->read(self->socket_);
  self->connection_->start();
  return self;
}

ClientEndpoint::~ClientEndpoint() {
  asio::error_code ec;
  if (socket_) socket_->close(ec);
}

void ClientEndpoint::send(const Endpoint&, std::span<const std::uint8_t> packets,
                          std::size_t segment) {
  // The socket is connected to the relay; a full send buffer drops packets like the network
  // would.
  send_segments(socket_->native_handle(), nullptr, packets, segment, segmentation_);
}

void ClientEndpoint::read(std::shared_ptr<asio::ip::udp::socket> socket) {
  // An empty peek only says that something arrived; the reads below take it with its
  // coalescing details, which Asio's own receive does not report.
  socket->async_receive(
      asio::mutable_buffer(), asio::socket_base::message_peek,
      [weak = weak_from_this(), socket](const asio::error_code& ec, std::size_t) {
        auto self = weak.lock();
        if (!self || self->socket_ != socket) return;  // gone, or replaced by a rebind
        if (ec == asio::error::operation_aborted) return;
        // ICMP errors surface as receive errors on connected sockets; QUIC's own timers
        // decide whether the path is dead. Any other error ends the reading.
        auto transient = [](int error) {
          return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
        };
        if (ec && !transient(ec.value())) return;
        bool broken = false;
        // Take what else has arrived before answering: one flush for the batch.
        for (int reads = 0; reads < kRxBatch && !self->connection_->closed(); ++reads) {
          int error = 0;
          auto got =
              receive_segments(socket->native_handle(), self->rx_buffer_, self->sender_, error);
          if (!got) {
            if (transient(error)) continue;
            broken = error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
            break;
          }
          Path path{self->local_, self->sender_};
          for (std::size_t off = 0; off < got->length; off += got->segment) {
            const std::size_t n = std::min(got->segment, got->length - off);
            self->connection_->on_packet(path, {self->rx_buffer_.data() + off, n}, false);
          }
        }
        self->connection_->flush();
        if (broken || self->connection_->closed()) return;
        self->read(socket);
      });
}

Result<void, std::string> ClientEndpoint::rebind(asio::ip::udp::socket socket) {
  auto connected = connect_socket(std::move(socket), remote_);
  if (!connected) return err(connected.error());
  auto fresh = std::make_shared<asio::ip::udp::socket>(std::move(*connected));
  asio::error_code ec;
  Path path{fresh->local_endpoint(ec), remote_};
  if (ec) return err(ec.message());
  auto old = socket_;
  socket_ = fresh;  // the migration's first packets already leave from the new socket
  auto moved = connection_->migrate(path);
  if (!moved) {
    socket_ = old;
    fresh->close(ec);
    return err(moved.error());
  }
  old->close(ec);
  local_ = path.local;
  read(fresh);
  return {};
}

void ClientEndpoint::close(std::uint64_t app_error) {
  connection_->close(app_error);
  asio::error_code ec;
  socket_->close(ec);
}

}  // namespace veskar::quic
