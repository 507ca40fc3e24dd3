// The control socket's framing: a 4-byte big-endian length, then one JSON object of typed values;
// and the request shape {"id": N, "op": "...", ...}. Shared by the daemon and the client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ne/error.h"
#include "platform/result.h"
#include "platform/value.h"

namespace veskar::ne {

// Largest frame body either side accepts.
inline constexpr std::size_t kMaxFrame = 1024 * 1024;
// Bytes of the length prefix.
inline constexpr std::size_t kFrameHeader = 4;
// Protocol version answered by hello.
inline constexpr std::int64_t kControlProtocol = 1;

// Length prefix + JSON text of `object`.
std::string encode_frame(const ValueDictionary& object);

// Collects bytes from a stream and cuts them into frames.
class FrameReader {
 public:
  enum class Status { ok, oversized, malformed };
  // Appends `bytes` and moves every complete frame into `out`. After a non-ok status the
  // connection is to be closed; the reader keeps refusing.
  Status feed(std::span<const std::uint8_t> bytes, std::vector<ValueDictionary>& out);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  Status failed_ = Status::ok;
};

struct Request {
  std::int64_t id = 0;
  std::string op;
  ValueDictionary body;  // the whole frame
};
// Checks the request shape (a non-negative integer id, a string op).
Result<Request, Error> parse_request(const ValueDictionary& frame);

// Frame builders.
ValueDictionary ok_frame(std::int64_t id, ValueDictionary result);
ValueDictionary error_frame(std::int64_t id, const Error& error);
Value error_to_value(const Error& error);
std::optional<Error> error_from_value(const Value& value);

// Typed field readers of a frame: nothing when absent or of another type.
const std::string* string_field(const ValueDictionary& d, const char* key);
std::optional<std::int64_t> integer_field(const ValueDictionary& d, const char* key);
const ValueDictionary* dictionary_field(const ValueDictionary& d, const char* key);
const Bytes* data_field(const ValueDictionary& d, const char* key);

}  // namespace veskar::ne
