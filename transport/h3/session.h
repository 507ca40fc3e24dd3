// The connection-wide part of HTTP/3 for either role, free of I/O: our control stream preface,
// the peer's unidirectional streams (control, QPACK), and header blocks of request streams.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "transport/h3/frame.h"
#include "transport/h3/headers.h"
#include "transport/h3/qpack.h"
#include "transport/h3/settings.h"

namespace veskar::h3 {

enum class Role { client, server };

class Session {
 public:
  explicit Session(Role role) : role_(role) {}

  Role role() const { return role_; }

  // The first bytes of our control stream: its stream type and our SETTINGS frame.
  std::vector<std::uint8_t> control_stream_preface() const;

  // Bytes of a unidirectional stream the peer opened. Errors are connection errors.
  H3Result<void> on_uni_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes,
                                    bool fin);

  // The peer's SETTINGS, once its control stream has delivered them.
  const std::optional<Settings>& peer_settings() const { return peer_settings_; }
  // The stream or push id of the peer's last GOAWAY, if any.
  std::optional<std::uint64_t> goaway_id() const { return goaway_id_; }

  // A whole HEADERS frame for `fields` on request stream `stream_id`.
  H3Result<std::vector<std::uint8_t>> encode_headers(std::int64_t stream_id, const Fields& fields,
                                                     std::string_view sensitive = {});
  // Decodes the payload of a HEADERS frame of request stream `stream_id`.
  H3Result<Fields> decode_headers(std::int64_t stream_id, std::span<const std::uint8_t> payload);

 private:
  struct UniStream {
    std::vector<std::uint8_t> type_bytes;  // partial stream type varint
    std::optional<std::uint64_t> type;
    FrameReader frames;
  };
  H3Result<void> on_control_frame(const FrameReader::Event& event);

  Role role_;
  std::map<std::int64_t, UniStream> uni_;
  bool have_control_ = false;
  bool have_encoder_ = false;
  bool have_decoder_ = false;
  std::optional<Settings> peer_settings_;
  std::optional<std::uint64_t> goaway_id_;
  QpackEncoder encoder_;
  QpackDecoder decoder_;
};

// Reads one request stream (either direction) into messages: header sections and body bytes.
// Interim (1xx) responses are skipped for the client; trailers are accepted and ignored.
class MessageReader {
 public:
  struct Event {
    enum class Kind { Headers, Data };
    Kind kind = Kind::Headers;
    Fields fields;
    std::vector<std::uint8_t> data;
  };

  MessageReader(Session& session, std::int64_t stream_id)
      : session_(session), stream_id_(stream_id) {}

  // Consumes stream bytes; `fin` marks the end of the stream. Errors are stream errors with
  // the code to reset the stream with (or, for QPACK failures, to close the connection).
  H3Result<void> push(std::span<const std::uint8_t> bytes, bool fin, std::vector<Event>& out);
  bool headers_done() const { return state_ != State::Headers; }

 private:
  enum class State { Headers, Body, Trailers };
  Session& session_;
  std::int64_t stream_id_;
  State state_ = State::Headers;
  FrameReader frames_;
  std::vector<FrameReader::Event> scratch_;
};

}  // namespace veskar::h3
