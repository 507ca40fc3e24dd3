// HTTP/3 control stream handling and request stream reading.
#include "transport/h3/session.h"

namespace veskar::h3 {

// Implements the HTTP/3 framing rules of one connection: it builds our control stream's opening,
// checks the peer's unidirectional streams and turns request stream bytes into header and data
// events. Session holds what the whole connection shares, namely the QPACK coders, the peer's
// settings and the record of critical streams seen. A MessageReader holds the state of one request
// stream and uses its Session for the role and for decoding headers, so the Session must outlive
// it. Control stream bytes pass through a frame reader to on_control_frame(). Errors are returned,
// and acting on them is left to the caller.
std::vector<std::uint8_t> Session::control_stream_preface() const {
  std::vector<std::uint8_t> out;
  // The stream type has to precede any frame, and SETTINGS has to be the first frame.
  append_varint(out, kStreamControl);
  auto settings = encode_settings_frame(local_settings());
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

H3Result<void> Session::on_uni_stream_data(std::int64_t stream_id,
                                           std::span<const std::uint8_t> bytes, bool fin) {
  // The entry appears with a stream's first bytes and keeps its type and partial frames between
  // calls, until fin removes it.
  auto& stream = uni_[stream_id];
  std::size_t pos = 0;
  if (!stream.type) {
    // The type is a varint that may be split between chunks, so its bytes are collected and parsed
    // again from the start each time. With 0x40 in one chunk and 0x54 in the next, the first byte
    // announces two bytes and gives no type yet; the second completes the value 84.
    while (pos < bytes.size() && !stream.type) {
      stream.type_bytes.push_back(bytes[pos++]);
      std::size_t at = 0;
      stream.type = read_varint(stream.type_bytes, at);
    }
    if (stream.type) {
      bool* seen = nullptr;
      switch (*stream.type) {
        case kStreamControl:
          seen = &have_control_;
          break;
        case kStreamQpackEncoder:
          seen = &have_encoder_;
          break;
        case kStreamQpackDecoder:
          seen = &have_decoder_;
          break;
        case kStreamPush:
          // We never allow pushes (no MAX_PUSH_ID), and clients may not push at all.
          return err(
              H3Error{role_ == Role::client ? ErrorCode::IdError : ErrorCode::StreamCreationError,
                      "push stream"});
        default:
          break;
      }
      if (seen) {
        // This runs once per stream, when its type becomes known, so later chunks of the same
        // stream do not count as a second one.
        if (*seen) return err(H3Error{ErrorCode::StreamCreationError, "second critical stream"});
        *seen = true;
      }
    }
  }
  // What follows the type belongs to the stream's content; it is empty if the type ended the
  // chunk.
  auto rest = bytes.subspan(pos);
  if (stream.type) {
    switch (*stream.type) {
      case kStreamControl: {
        std::vector<FrameReader::Event> events;
        // Events are acted on only if the whole chunk parses; a framing error discards the frames
        // read before it in that chunk.
        if (auto r = stream.frames.push(rest, events); !r) return r;
        for (const auto& event : events) {
          if (auto r = on_control_frame(event); !r) return r;
        }
        break;
      }
      case kStreamQpackEncoder:
        if (auto r = decoder_.read_encoder_stream(rest); !r) return r;
        break;
      case kStreamQpackDecoder:
        if (auto r = encoder_.read_decoder_stream(rest); !r) return r;
        break;
      default:
        break;  // unknown stream types are read and discarded
    }
    // Critical streams must last as long as the connection. The check follows the content, so an
    // error in the last bytes is reported in preference to the closure.
    if (fin && (*stream.type == kStreamControl || *stream.type == kStreamQpackEncoder ||
                *stream.type == kStreamQpackDecoder)) {
      return err(H3Error{ErrorCode::ClosedCriticalStream, "critical stream closed"});
    }
  }
  // A stream that ends before its type is complete also arrives here and is forgotten without an
  // error.
  if (fin) uni_.erase(stream_id);
  return {};
}

H3Result<void> Session::on_control_frame(const FrameReader::Event& event) {
  // The frame reader reports DATA through its other event kinds, so anything but a whole frame is
  // DATA here.
  if (event.kind != FrameReader::Event::Kind::Frame) {
    return err(H3Error{ErrorCode::FrameUnexpected, "DATA on control stream"});
  }
  // Empty peer_settings_ doubles as the mark that no SETTINGS has arrived. It is set only after a
  // successful decode, and a second SETTINGS then falls to the default case below.
  if (!peer_settings_) {
    if (event.type != kFrameSettings) {
      return err(H3Error{ErrorCode::MissingSettings, "control stream does not open with SETTINGS"});
    }
    auto settings = decode_settings(event.payload);
    if (!settings) return err(settings.error());
    peer_settings_ = *settings;
    return {};
  }
  switch (event.type) {
    case kFrameGoaway: {
      std::size_t pos = 0;
      auto id = read_varint(event.payload, pos);
      // The payload must be exactly one varint, with nothing after it.
      if (!id || pos != event.payload.size()) {
        return err(H3Error{ErrorCode::FrameError, "malformed GOAWAY"});
      }
      // Ids in successive GOAWAY frames may only fall (RFC 9114 section 5.2).
      if (goaway_id_ && *id > *goaway_id_) {
        return err(H3Error{ErrorCode::IdError, "GOAWAY id increased"});
      }
      // Equal ids are accepted: after 8, another 8 or a 4 passes, while 12 is refused.
      goaway_id_ = *id;
      return {};
    }
    case kFrameMaxPushId:
      // Only a client may send MAX_PUSH_ID, so a client that receives one reports an error. A
      // server accepts it without keeping the value.
      if (role_ == Role::client) return err(H3Error{ErrorCode::FrameUnexpected, "MAX_PUSH_ID"});
      return {};
    case kFrameCancelPush:
      return {};
    default:
      // SETTINGS again, HEADERS, PUSH_PROMISE and the reserved HTTP/2 types.
      return err(H3Error{ErrorCode::FrameUnexpected, "frame not allowed on control stream"});
  }
}

H3Result<std::vector<std::uint8_t>> Session::encode_headers(std::int64_t stream_id,
                                                            const Fields& fields,
                                                            std::string_view sensitive) {
  // The section is encoded first because the frame header states its length. A 20-byte section
  // becomes a 22-byte frame, with one byte each for type and length.
  auto section = encoder_.encode(stream_id, fields, sensitive);
  if (!section) return err(section.error());
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, section->size());
  frame.insert(frame.end(), section->begin(), section->end());
  return frame;
}

H3Result<Fields> Session::decode_headers(std::int64_t stream_id,
                                         std::span<const std::uint8_t> payload) {
  return decoder_.decode(stream_id, payload);
}

// The state moves from Headers to Body to Trailers across calls. Events are appended to `out` as
// they are read, so after an error it can still hold valid events from earlier in the same bytes.
H3Result<void> MessageReader::push(std::span<const std::uint8_t> bytes, bool fin,
                                   std::vector<Event>& out) {
  scratch_.clear();
  if (auto r = frames_.push(bytes, scratch_); !r) return r;
  for (auto& event : scratch_) {
    if (event.kind != FrameReader::Event::Kind::Frame) {
      // This applies to each DATA event, not just those with payload, so an empty DATA frame
      // before the headers is refused too.
      if (state_ != State::Body) {
        return err(H3Error{ErrorCode::FrameUnexpected, "DATA outside a message body"});
      }
      // The other DATA events carry no payload to pass on and matter only for the state check
      // above.
      if (event.kind == FrameReader::Event::Kind::DataChunk) {
        out.push_back({Event::Kind::Data, {}, std::move(event.payload)});
      }
      continue;
    }
    switch (event.type) {
      case kFrameHeaders: {
        if (state_ == State::Trailers) {
          return err(H3Error{ErrorCode::FrameUnexpected, "HEADERS after trailers"});
        }
        auto fields = session_.decode_headers(stream_id_, event.payload);
        // Trailers are decoded too, although their fields are dropped, so broken ones still fail
        // the message.
        if (!fields) return err(fields.error());
        if (state_ == State::Body) {
          state_ = State::Trailers;  // trailers carry nothing we use
          break;
        }
        // An interim response leaves the final one still to come.
        if (session_.role() == Role::client) {
          auto response = parse_response(*fields);
          // A 103 leaves the state at Headers and produces no event, so the next HEADERS is read
          // as a response again; a 200 goes on to Body. A response that does not parse is passed
          // on as well, for the receiver of the event to judge.
          if (response && response->status < 200) break;
        }
        state_ = State::Body;
        out.push_back({Event::Kind::Headers, std::move(*fields), {}});
        break;
      }
      case kFramePushPromise:
        return err(H3Error{ErrorCode::IdError, "PUSH_PROMISE without MAX_PUSH_ID"});
      default:
        return err(H3Error{ErrorCode::FrameUnexpected, "frame not allowed on request stream"});
    }
  }
  // For example, a DATA frame that announces 10 bytes but has delivered 4 when the stream ends is
  // an error.
  if (fin && !frames_.at_boundary()) {
    return err(H3Error{ErrorCode::FrameError, "stream ended inside a frame"});
  }
  // Interim responses do not change the state, so a stream that carried only those counts as
  // incomplete. Ending in Body or Trailers is a normal end.
  if (fin && state_ == State::Headers) {
    return err(H3Error{ErrorCode::RequestIncomplete, "stream ended before HEADERS"});
  }
  return {};
}

}  // namespace veskar::h3
