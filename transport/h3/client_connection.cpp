// HTTP/3 client connection over the QUIC client endpoint.
#include "transport/h3/client_connection.h"

#include <ngtcp2/ngtcp2.h>

namespace veskar::h3 {

// Turns QUIC events into HTTP/3 state that coroutines poll. Handlers registered here feed the
// session, the per-request readers and the datagram queue, then notify the one shared waker;
// ready() and response() recheck their conditions after each wake-up. Callers await ready(), then
// send_request(), then response(), and drain the body with take_data() until stream_done().
// Failures of the whole connection land in failure_, those of one request in its own entry, so
// other requests can go on.
Result<std::shared_ptr<ClientConnection>, quic::StartError> ClientConnection::start(
    asio::ip::udp::socket socket, const quic::Endpoint& remote,
    const quic::ClientOptions& options) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<ClientConnection> self(new ClientConnection());
  // The connection owns the endpoint, so strong captures held by its handlers would form a cycle
  // and keep both alive.
  std::weak_ptr<ClientConnection> weak = self;
  quic::Events events;
  events.handshake_completed = [weak] {
    if (auto s = weak.lock()) s->on_handshake();
  };
  events.stream_data = [weak](std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
    if (auto s = weak.lock()) s->on_stream_data(id, bytes, fin);
  };
  events.stream_reset = [weak](std::int64_t id, std::uint64_t) {
    if (auto s = weak.lock()) s->on_stream_reset(id);
  };
  events.datagram = [weak](std::span<const std::uint8_t> datagram) {
    if (auto s = weak.lock()) s->on_datagram(datagram);
  };
  // No state is stored for these events: woken coroutines read closed() and close_reason() from
  // the endpoint.
  auto wake = [weak] {
    if (auto s = weak.lock()) s->waker_.notify();
  };
  events.closed = wake;
  events.path_validated = [wake](bool) { wake(); };
  auto endpoint = quic::ClientEndpoint::start(std::move(socket), remote, options, events);
  if (!endpoint) return err(endpoint.error());
  // The handlers dereference endpoint_, so no event may reach them before this assignment.
  self->endpoint_ = std::move(*endpoint);
  return self;
}

ClientConnection::~ClientConnection() = default;

void ClientConnection::on_handshake() {
  // Stream writes are queued inside ngtcp2 callbacks and leave after the packet is read.
  auto id = endpoint_->connection().open_uni_stream();
  if (!id) {
    failure_ = "control stream: " + id.error();
    waker_.notify();
    return;
  }
  // One of the two conditions ready() waits for; the other is the peer's SETTINGS, and either may
  // come first.
  control_stream_ = *id;
  auto preface = session_.control_stream_preface();
  (void)endpoint_->connection().write_stream(*id, preface, false);
  waker_.notify();
}

void ClientConnection::connection_error(const H3Error& error) {
  // The first failure is kept, since later ones tend to be its consequences.
  if (!failure_) failure_ = error.text();
  endpoint_->connection().close(static_cast<std::uint64_t>(error.code));
  waker_.notify();
}

void ClientConnection::on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes,
                                      bool fin) {
  // Bit 1 of the id marks a unidirectional stream: 0 and 4 are requests, while 3, the server's
  // first unidirectional stream, goes to the session. An error there ends the connection.
  if (!ngtcp2_is_bidi_stream(id)) {
    if (auto r = session_.on_uni_stream_data(id, bytes, fin); !r) connection_error(r.error());
    waker_.notify();
    return;
  }
  auto it = requests_.find(id);
  if (it == requests_.end()) return;  // a stream we gave up on
  auto& stream = it->second;
  std::vector<MessageReader::Event> events;
  auto r = stream.reader.push(bytes, fin, events);
  // Events are handled before `r` is checked, so what was decoded ahead of an error still reaches
  // the caller.
  for (auto& event : events) {
    if (event.kind == MessageReader::Event::Kind::Headers) {
      auto response = parse_response(event.fields);
      if (!response) {
        stream.error = response.error().text();
        break;
      }
      stream.response = std::move(*response);
    } else {
      stream.data.push_back(std::move(event.data));
    }
  }
  if (!r) {
    // QPACK state is shared by all requests, so a decoding failure ends the connection; other
    // errors reset this stream alone.
    if (r.error().code == ErrorCode::QpackDecompressionFailed) {
      connection_error(r.error());
    } else {
      stream.error = r.error().text();
      endpoint_->connection().reset_stream(id, static_cast<std::uint64_t>(r.error().code));
    }
  }
  if (fin) stream.fin = true;
  waker_.notify();
}

void ClientConnection::on_stream_reset(std::int64_t id) {
  if (auto it = requests_.find(id); it != requests_.end()) {
    it->second.fin = true;
    // An earlier, more specific error is kept.
    if (!it->second.error) it->second.error = "stream reset by peer";
  }
  waker_.notify();
}

void ClientConnection::on_datagram(std::span<const std::uint8_t> datagram) {
  datagrams_.push(datagram);
  waker_.notify();
}

asio::awaitable<Result<void, std::string>> ClientConnection::ready() {
  // Keeps the object alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    // Checked before closed(), because connection_error also closes the connection and its text
    // says more.
    if (failure_) co_return err(*failure_);
    if (closed()) co_return err(close_reason());
    if (control_stream_ && session_.peer_settings()) co_return Result<void, std::string>{};
    const bool woken = co_await waker_.wait();
    if (!woken) co_return err(std::string("cancelled"));
  }
}

Result<std::int64_t, std::string> ClientConnection::send_request(const Fields& fields,
                                                                 bool end_stream,
                                                                 std::string_view sensitive) {
  if (failure_) return err(*failure_);
  auto id = endpoint_->connection().open_bidi_stream();
  if (!id) return err(id.error());
  auto headers = session_.encode_headers(*id, fields, sensitive);
  if (!headers) return err(headers.error().text());
  // Registered before the write, since on_stream_data drops bytes for ids it does not find.
  requests_.try_emplace(*id, session_, *id);
  auto written = endpoint_->connection().write_stream(*id, *headers, end_stream);
  if (!written) return err(written.error());
  return *id;
}

asio::awaitable<Result<Response, std::string>> ClientConnection::response(std::int64_t id) {
  auto self = shared_from_this();
  for (;;) {
    auto it = requests_.find(id);
    if (it == requests_.end()) co_return err(std::string("unknown stream"));
    auto& stream = it->second;
    // The order decides the outcome: an error wins over a response already parsed, and a response
    // wins over `fin`, so one that arrives with the end of the stream is still returned.
    if (stream.error) co_return err(*stream.error);
    if (stream.response) co_return *stream.response;
    if (stream.fin) co_return err(std::string("stream ended before a response"));
    if (failure_) co_return err(*failure_);
    if (closed()) co_return err(close_reason());
    const bool woken = co_await waker_.wait();
    if (!woken) co_return err(std::string("cancelled"));
  }
}

// Empty means nothing is queued now, not that the body has ended; stream_done tells that.
std::optional<std::vector<std::uint8_t>> ClientConnection::take_data(std::int64_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.data.empty()) return std::nullopt;
  auto chunk = std::move(it->second.data.front());
  it->second.data.pop_front();
  return chunk;
}

bool ClientConnection::stream_done(std::int64_t id) const {
  auto it = requests_.find(id);
  // An unknown id counts as done, so read loops end.
  if (it == requests_.end()) return true;
  // With `fin` set and two chunks queued this stays false until both are taken.
  return (it->second.fin || it->second.error) && it->second.data.empty();
}

Result<void, std::string> ClientConnection::send_data(std::int64_t id,
                                                      std::span<const std::uint8_t> data,
                                                      bool fin) {
  return endpoint_->connection().write_stream(id, data_frame(data), fin);
}

std::optional<std::span<const std::uint8_t>> ClientConnection::front_datagram() const {
  if (datagrams_.empty()) return std::nullopt;
  return datagrams_.front();
}

void ClientConnection::pop_datagram() {
  datagrams_.pop();
}

Result<void, quic::DatagramRefusal> ClientConnection::send_datagram(
    std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  // HTTP Datagrams need the peer's consent in SETTINGS (RFC 9297 section 2.1.1).
  if (!session_.peer_settings() || !session_.peer_settings()->h3_datagram) {
    return err(quic::DatagramRefusal::Unsupported);
  }
  return endpoint_->connection().send_datagram(head, body);
}

std::optional<std::size_t> ClientConnection::max_datagram_size() const {
  // Matches the check in send_datagram: no size is offered while it would refuse.
  if (!session_.peer_settings() || !session_.peer_settings()->h3_datagram) return std::nullopt;
  return endpoint_->connection().max_datagram_size();
}

void ClientConnection::close(std::uint64_t app_error) {
  endpoint_->close(app_error);
  // Wakes our own waiters so that they recheck the connection.
  waker_.notify();
}

}  // namespace veskar::h3
