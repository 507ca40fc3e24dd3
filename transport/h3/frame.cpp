// HTTP/3 varints, frame headers and the incremental frame reader.
#include "transport/h3/frame.h"

#include <algorithm>
#include <cstdio>

#include "transport/capsule/varint.h"

namespace veskar::h3 {

// Turns stream bytes into HTTP/3 frame events and writes frame headers and DATA frames. The
// integers on the wire go through the varint helpers, which wrap the capsule codec. The reader is
// a state machine: it gathers type and length, then buffers the payload, passes it on in pieces or
// drops it, and returns to the header state. That state lives in the reader between calls, so a
// stream's bytes must be pushed in order but may be cut anywhere.
std::string H3Error::text() const {
  char code_text[32];
  std::snprintf(code_text, sizeof code_text, " (0x%llx)", static_cast<unsigned long long>(code));
  return reason + code_text;
}

// `pos` equal to the size gives an empty span, but beyond it `subspan` would be undefined, hence
// the guard.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos > in.size()) return std::nullopt;
  auto decoded = varint::decode(in.subspan(pos));
  if (!decoded) return std::nullopt;
  pos += decoded->length;
  return decoded->value;
}

std::size_t varint_length(std::uint64_t value) {
  return varint::encoded_length(value);
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  varint::encode(value, out);
}

bool is_reserved_http2_frame(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  append_varint(out, type);
  append_varint(out, length);
}

std::vector<std::uint8_t> data_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  // 16 covers two varints of at most 8 bytes each, so the inserts below need no reallocation.
  frame.reserve(payload.size() + 16);
  append_frame_header(frame, kFrameData, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

static bool is_known_frame(std::uint64_t type) {
  switch (type) {
    case kFrameData:
    case kFrameHeaders:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoaway:
    case kFrameMaxPushId:
      return true;
    default:
      // Reserved HTTP/2 types count as known, so they reach the caller as Frame events instead of
      // being skipped silently.
      return is_reserved_http2_frame(type);
  }
}

H3Result<void> FrameReader::push(std::span<const std::uint8_t> in, std::vector<Event>& out) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (state_) {
      case State::Header: {
        // Type and length are at most 16 bytes; gather them byte by byte across pushes.
        header_.push_back(in[pos++]);
        std::size_t at = 0;
        auto type = read_varint(header_, at);
        // `continue` restarts the while loop for the next byte. For 01 03 the first byte yields
        // only a type; the second completes a HEADERS header of length 3.
        if (!type) continue;
        auto length = read_varint(header_, at);
        if (!length) continue;
        header_.clear();
        type_ = *type;
        remaining_ = *length;
        if (type_ == kFrameData) {
          state_ = State::Data;
        } else if (!is_known_frame(type_)) {
          state_ = State::Skip;
        } else if (remaining_ > kMaxBufferedFramePayload) {
          // Decided from the header alone, before any payload is stored: 65536 passes, 65537
          // fails.
          return err(H3Error{ErrorCode::ExcessiveLoad, "frame too large"});
        } else {
          buffer_.clear();
          state_ = State::Buffered;
        }
        // Leaves the switch instead of continuing, so a frame of length 0 is closed below even
        // when the input ends here.
        break;
      }
      case State::Buffered:
      case State::Data:
      case State::Skip: {
        // The minimum is taken in 64 bits because a length can reach 2^62-1; the result never
        // exceeds the input left, so the cast loses nothing.
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
        auto piece = in.subspan(pos, take);
        pos += take;
        remaining_ -= take;
        if (state_ == State::Buffered) {
          buffer_.insert(buffer_.end(), piece.begin(), piece.end());
        } else if (state_ == State::Data && take > 0) {
          out.push_back({Event::Kind::DataChunk, kFrameData, {piece.begin(), piece.end()}});
        }
        break;
      }
    }
    // A frame whose payload is complete (possibly empty) ends here.
    if (state_ != State::Header && remaining_ == 0) {
      if (state_ == State::Buffered) {
        out.push_back({Event::Kind::Frame, type_, std::move(buffer_)});
        buffer_ = {};
      } else if (state_ == State::Data) {
        out.push_back({Event::Kind::DataEnd, kFrameData, {}});
      }
      state_ = State::Header;
    }
  }
  return {};
}

}  // namespace veskar::h3
