// HTTP/3 wire constants and the frame reader shared by control and request streams
// (RFC 9114, with the settings of RFC 9204, RFC 9220 and RFC 9297).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace veskar::h3 {

// Frame types (RFC 9114 section 7.2).
inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameCancelPush = 0x03;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFramePushPromise = 0x05;
inline constexpr std::uint64_t kFrameGoaway = 0x07;
inline constexpr std::uint64_t kFrameMaxPushId = 0x0d;

// Unidirectional stream types (RFC 9114 section 6.2, RFC 9204 section 4.2).
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kStreamPush = 0x01;
inline constexpr std::uint64_t kStreamQpackEncoder = 0x02;
inline constexpr std::uint64_t kStreamQpackDecoder = 0x03;

// Setting identifiers.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;  // RFC 9204 section 5
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;    // RFC 9114 section 7.2.4.1
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;    // RFC 9204 section 5
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 9220 section 3
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;             // RFC 9297 section 2.1.1

// Largest payload of a frame we buffer whole (HEADERS, SETTINGS, GOAWAY ...). DATA frames are
// passed on in pieces and have no such limit.
inline constexpr std::uint64_t kMaxBufferedFramePayload = 64 * 1024;

// Error codes (RFC 9114 section 8.1, RFC 9204 section 6).
enum class ErrorCode : std::uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  IdError = 0x108,
  SettingsError = 0x109,
  MissingSettings = 0x10a,
  RequestRejected = 0x10b,
  RequestCancelled = 0x10c,
  RequestIncomplete = 0x10d,
  MessageError = 0x10e,
  ConnectError = 0x10f,
  QpackDecompressionFailed = 0x200,
  QpackEncoderStreamError = 0x201,
  QpackDecoderStreamError = 0x202,
};

struct H3Error {
  ErrorCode code = ErrorCode::GeneralProtocolError;
  std::string reason;
  bool operator==(const H3Error&) const = default;
  // "<reason> (0x<code>)"
  std::string text() const;
};

template <class T>
using H3Result = Result<T, H3Error>;

// RFC 9000 varints on the capsule codec's coder. `read_varint` advances `pos` only when the
// whole integer is there.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos);
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t varint_length(std::uint64_t value);

// Frame types of HTTP/2 that HTTP/3 reserves and forbids (RFC 9114 section 7.2.8).
bool is_reserved_http2_frame(std::uint64_t type);

// Appends a frame header (type, length) to `out`.
void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);

// A whole DATA frame carrying `payload`.
std::vector<std::uint8_t> data_frame(std::span<const std::uint8_t> payload);

// Splits a stream's bytes (after any stream type) into frames, across any number of pushes.
// Frames other than DATA are handed out whole; DATA payload is handed out as it arrives.
// Unknown frame types are skipped without buffering their payload.
class FrameReader {
 public:
  struct Event {
    enum class Kind { Frame, DataChunk, DataEnd };
    Kind kind = Kind::Frame;
    std::uint64_t type = 0;             // frame type (Frame)
    std::vector<std::uint8_t> payload;  // whole payload (Frame) or a piece (DataChunk)
  };

  // Consumes all of `in`, appending what it finds to `out`.
  H3Result<void> push(std::span<const std::uint8_t> in, std::vector<Event>& out);
  // True when no frame is partly read: a stream may end here.
  bool at_boundary() const { return state_ == State::Header && header_.empty(); }

 private:
  enum class State { Header, Buffered, Data, Skip };
  State state_ = State::Header;
  std::vector<std::uint8_t> header_;  // partial type/length bytes
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace veskar::h3
