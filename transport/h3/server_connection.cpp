// HTTP/3 server connection.
#include "transport/h3/server_connection.h"

namespace veskar::h3 {

// Turns QUIC connection events into calls on the handler and writes the handler's answers back as
// HTTP/3 frames. Unidirectional streams go to the shared session_, while each request stream has
// its own MessageReader in requests_. Removing an entry from requests_ is what permits a
// stream_end call, so the paths that end a stream do not report the same entry twice. The object
// must already be owned by a shared_ptr when the hooks are made, and they hold it weakly, so they
// do not keep it alive. attach() must supply connection_ before a hook needs to write or close.
quic::Events ServerConnection::events() {
  std::weak_ptr<ServerConnection> weak = shared_from_this();
  quic::Events events;
  events.handshake_completed = [weak] {
    if (auto s = weak.lock()) s->on_handshake();
  };
  events.stream_data = [weak](std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
    if (auto s = weak.lock()) s->on_stream_data(id, bytes, fin);
  };
  events.stream_reset = [weak](std::int64_t id, std::uint64_t) {
    auto s = weak.lock();
    // erase returns 0 for a stream with no entry, for example one that reset_stream() has already
    // dropped, and the reset then goes unreported.
    if (!s || !s->requests_.erase(id)) return;
    if (s->handler_->stream_end) s->handler_->stream_end(*s, id);
  };
  events.datagram = [weak](std::span<const std::uint8_t> datagram) {
    auto s = weak.lock();
    if (s && s->handler_->datagram) s->handler_->datagram(*s, datagram);
  };
  events.path_validated = [weak](bool ok) {
    auto s = weak.lock();
    // A failed validation is not passed on.
    if (s && ok && s->handler_->migrated) s->handler_->migrated(*s);
  };
  events.closed = [weak] {
    auto s = weak.lock();
    if (s && s->handler_->closed) s->handler_->closed(*s);
  };
  return events;
}

void ServerConnection::attach(std::shared_ptr<quic::Connection> connection) {
  connection_ = std::move(connection);
}

// The control stream is left open (fin is false) because HTTP/3 treats its closure as a connection
// error.
void ServerConnection::on_handshake() {
  auto id = connection_->open_uni_stream();
  if (!id) {
    connection_error({ErrorCode::InternalError, "control stream: " + id.error()});
    return;
  }
  (void)connection_->write_stream(*id, session_.control_stream_preface(), false);
}

// Only the numeric code reaches the peer; the error's text is dropped here.
void ServerConnection::connection_error(const H3Error& error) {
  connection_->close(static_cast<std::uint64_t>(error.code));
}

void ServerConnection::on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes,
                                      bool fin) {
  // Bit 1 of a stream id marks it unidirectional: ids 0 and 4 are client requests, while 2 is a
  // client unidirectional stream.
  if (!ngtcp2_is_bidi_stream(id)) {
    if (auto r = session_.on_uni_stream_data(id, bytes, fin); !r) connection_error(r.error());
    return;
  }
  auto it = requests_.find(id);
  if (it == requests_.end()) it = requests_.try_emplace(id, session_, id).first;
  std::vector<MessageReader::Event> events;
  // push() can fail after it has filled `events`, so what was read before the failure is delivered
  // first and `r` is checked after the loop.
  auto r = it->second.push(bytes, fin, events);
  for (auto& event : events) {
    if (event.kind == MessageReader::Event::Kind::Headers) {
      auto request = parse_request(event.fields);
      if (!request) {
        // A malformed request costs only its own stream. Returning here also drops the events that
        // followed its headers.
        reset_stream(id, request.error().code);
        return;
      }
      if (handler_->request) handler_->request(*this, id, *request);
    } else if (handler_->data) {
      handler_->data(*this, id, event.data);
    }
  }
  if (!r) {
    // QPACK makes a field section that cannot be decoded an error of the whole connection.
    if (r.error().code == ErrorCode::QpackDecompressionFailed) {
      connection_error(r.error());
    } else {
      reset_stream(id, r.error().code);
    }
    return;
  }
  // The erase comes before the handler test so that the entry goes even when no stream_end is set.
  // It yields 0 if a callback above already reset the stream.
  if (fin && requests_.erase(id) && handler_->stream_end) handler_->stream_end(*this, id);
}

Result<void, std::string> ServerConnection::respond(std::int64_t id, const Response& response,
                                                    bool end_stream) {
  auto headers = session_.encode_headers(id, response_fields(response));
  if (!headers) return err(headers.error().text());
  return connection_->write_stream(id, *headers, end_stream);
}

Result<void, std::string> ServerConnection::send_data(std::int64_t id,
                                                      std::span<const std::uint8_t> data,
                                                      bool fin) {
  return connection_->write_stream(id, data_frame(data), fin);
}

Result<void, quic::DatagramRefusal> ServerConnection::send_datagram(
    std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  // Until the client's SETTINGS arrive there is no permission to send datagrams, so early calls
  // get the same refusal as a client without support.
  if (!session_.peer_settings() || !session_.peer_settings()->h3_datagram) {
    return err(quic::DatagramRefusal::Unsupported);
  }
  return connection_->send_datagram(head, body);
}

void ServerConnection::reset_stream(std::int64_t id, ErrorCode code) {
  // The entry is removed before the handler runs, so a nested reset from stream_end finds nothing
  // and does not report again.
  bool known = requests_.erase(id) > 0;
  connection_->reset_stream(id, static_cast<std::uint64_t>(code));
  if (known && handler_->stream_end) handler_->stream_end(*this, id);
}

void ServerConnection::close(std::uint64_t app_error) {
  connection_->close(app_error);
}

}  // namespace veskar::h3
