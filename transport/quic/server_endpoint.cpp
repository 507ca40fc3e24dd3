// Server QUIC endpoint over one Asio UDP socket.
#include "transport/quic/server_endpoint.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>

#include "platform/random.h"
#include "transport/quic/udp_batch.h"

namespace veskar::quic {

namespace {
constexpr std::size_t kRxBufferSize = 65536;     // any UDP payload
constexpr int kRxBatch = 64;                     // reads per wake-up before sending
constexpr std::size_t kStaticSecretLength = 32;  // stateless reset key
}  // namespace

std::string ServerEndpoint::key(const ngtcp2_cid& cid) {
  return key(cid.data, cid.datalen);
}

std::string ServerEndpoint::key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::shared_ptr<ServerEndpoint> ServerEndpoint::start(asio::ip::udp::socket socket,
                                                      gnutls_certificate_credentials_t credentials,
                                                      OwnerFactory factory, std::string alpn) {
  std::shared_ptr<ServerEndpoint> self(new ServerEndpoint());
  self->socket_storage_ = std::make_unique<asio::ip::udp::socket>(std::move(socket));
  self->socket_ = self->socket_storage_.get();
  asio::error_code ec;
  self->socket_->non_blocking(true, ec);
  enable_receive_coalescing(self->socket_->native_handle());
  self->local_ = self->socket_->local_endpoint(ec);  // asked once: it names every path
  self->credentials_ = credentials;
  self->factory_ = std::move(factory);
  self->alpn_ = std::move(alpn);
  self->static_secret_.resize(kStaticSecretLength);
  random_bytes(self->static_secret_);
  self->rx_buffer_.resize(kRxBufferSize);
  self->send_thread_ = std::make_unique<SendThread>(self->socket_->native_handle());
  self->read();
  return self;
}

ServerEndpoint::~ServerEndpoint() {
  stop();
}

Endpoint ServerEndpoint::local_endpoint() const {
  return local_;
}

void ServerEndpoint::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto owners = owners_;
  for (auto& [conn, entry] : owners) entry->connection->close(0);
  owners_.clear();
  routes_.clear();
  send_thread_.reset();  // the closes leave before the socket goes
  asio::error_code ec;
  socket_->close(ec);
}

void ServerEndpoint::read() {
  // An empty peek only says that something arrived; the reads below take it with its sender
  // and coalescing details.
  socket_->async_receive(
      asio::mutable_buffer(), asio::socket_base::message_peek,
      [weak = weak_from_this()](const asio::error_code& ec, std::size_t) {
        auto self = weak.lock();
        if (!self || self->stopped_ || ec == asio::error::operation_aborted) return;
        // Take what has arrived, then let each connection that got packets answer once.
        std::vector<std::shared_ptr<Connection>> touched;
        for (int reads = 0; reads < kRxBatch && !self->stopped_; ++reads) {
          int error = 0;
          auto got = receive_segments(self->socket_->native_handle(), self->rx_buffer_,
                                      self->sender_, error);
          if (!got) {
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            continue;  // an ICMP error for one peer says nothing of the others
          }
          for (std::size_t off = 0; off < got->length; off += got->segment) {
            const std::size_t n = std::min(got->segment, got->length - off);
            self->on_packet(self->sender_, {self->rx_buffer_.data() + off, n}, touched);
          }
        }
        for (auto& connection : touched) connection->flush();
        if (!self->stopped_) self->read();
      });
}

void ServerEndpoint::on_packet(const Endpoint& from, std::span<const std::uint8_t> packet,
                               std::vector<std::shared_ptr<Connection>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kConnectionIdLength) != 0) {
    return;  // not QUIC v1 as we speak it; no version negotiation here
  }
  // Looked up without building a key string: a connection id is longer than a short string.
  auto it = routes_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == routes_.end()) {
    accept(from, packet);
    return;
  }
  auto entry = it->second;  // the connection may retire ids while reading
  entry->connection->on_packet({local_endpoint(), from}, packet, false);
  if (std::find(touched.begin(), touched.end(), entry->connection) == touched.end()) {
    touched.push_back(entry->connection);
  }
}

void ServerEndpoint::accept(const Endpoint& from, std::span<const std::uint8_t> packet) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  auto owner = factory_();
  if (!owner) return;
  auto entry = std::make_shared<Entry>();
  entry->owner = owner;
  Events events = owner->events();
  std::weak_ptr<ServerEndpoint> weak = weak_from_this();
  std::weak_ptr<Entry> weak_entry = entry;
  auto owner_ids = std::move(events.connection_id);
  events.connection_id = [weak, weak_entry, owner_ids](const ngtcp2_cid& cid, bool added) {
    auto self = weak.lock();
    auto e = weak_entry.lock();
    if (!self || !e) return;
    if (added) {
      self->routes_[key(cid)] = e;
    } else {
      self->routes_.erase(key(cid));
    }
    if (owner_ids) owner_ids(cid, added);
  };
  auto owner_closed = std::move(events.closed);
  events.closed = [weak, weak_entry, owner_closed] {
    if (owner_closed) owner_closed();
    auto self = weak.lock();
    auto e = weak_entry.lock();
    if (self && e) self->forget(e->connection.get());
  };
  SendFn send = [weak](const Endpoint& to, std::span<const std::uint8_t> packets,
                       std::size_t segment) {
    if (auto self = weak.lock(); self && self->send_thread_)
      (void)self->send_thread_->send(to, packets, segment);
  };
  auto made = Connection::server(socket_->get_executor(), {local_endpoint(), from}, header,
                                 {credentials_, alpn_, static_secret_}, std::move(send), events);
  if (!made) return;
  entry->connection = *made;
  owners_[entry->connection.get()] = entry;
  // Retransmitted Initials still carry the id the client chose.
  routes_[key(header.dcid)] = entry;
  owner->attach(entry->connection);
  entry->connection->on_packet({local_endpoint(), from}, packet);
}

void ServerEndpoint::forget(const Connection* connection) {
  auto it = owners_.find(connection);
  if (it == owners_.end()) return;
  auto entry = it->second;
  owners_.erase(it);
  std::erase_if(routes_, [&](const auto& route) { return route.second == entry; });
}

}  // namespace veskar::quic
