// Control socket frames.
#include "platform/ne/frame.h"

#include <string_view>

namespace veskar::ne {

std::string encode_frame(const ValueDictionary& object) {
  std::string json = value_to_json(Value(object));
  std::string out(kFrameHeader, '\0');
  auto n = static_cast<std::uint32_t>(json.size());
  // The shifts write the length high byte first, whatever the host's byte order: a 300-byte body
  // (0x12C) gets the prefix 00 00 01 2C, which feed() puts back together the same way.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out += json;
  return out;
}

// Input may be cut anywhere, so one call can yield no frames or several, appended after whatever
// `out` already holds. A failure is kept in `failed_`, since the start of the next frame can no
// longer be trusted; frames cut before the bad one stay in `out`.
FrameReader::Status FrameReader::feed(std::span<const std::uint8_t> bytes,
                                      std::vector<ValueDictionary>& out) {
  if (failed_ != Status::ok) return failed_;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t offset = 0;
  // `offset` never passes the buffer's end, so this unsigned subtraction cannot wrap.
  while (buffer_.size() - offset >= kFrameHeader) {
    const std::uint8_t* p = buffer_.data() + offset;
    std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                         (std::size_t(p[2]) << 8) | std::size_t(p[3]);
    // Refused from the header alone: an oversized frame is never buffered.
    if (length > kMaxFrame) {
      buffer_.clear();
      return failed_ = Status::oversized;
    }
    // An incomplete body stays buffered with its header, which the next call decodes again. With a
    // length of 300, parsing waits until 304 bytes are there.
    if (buffer_.size() - offset - kFrameHeader < length) break;
    std::string_view text(reinterpret_cast<const char*>(p + kFrameHeader), length);
    auto value = value_from_json(text);
    // Valid JSON that is not an object, such as an array, also counts as malformed.
    if (!value || !value->isDictionary()) {
      buffer_.clear();
      return failed_ = Status::malformed;
    }
    out.push_back(*value->asDictionary());
    offset += kFrameHeader + length;
  }
  // Consumed bytes are dropped once, after the loop, because erasing inside it would invalidate
  // `offset`.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  return Status::ok;
}

const std::string* string_field(const ValueDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.asString();
}

std::optional<std::int64_t> integer_field(const ValueDictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isInteger()) return std::nullopt;
  return it->second.asInteger();
}

const ValueDictionary* dictionary_field(const ValueDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.asDictionary();
}

const Bytes* data_field(const ValueDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.asData();
}

Result<Request, Error> parse_request(const ValueDictionary& frame) {
  auto id = integer_field(frame, "id");
  const std::string* op = string_field(frame, "op");
  // A text id reads as absent through integer_field, so it gets this same error; 0 is a valid id.
  if (!id || *id < 0) return err(control_error(ControlErrorCode::badRequest, "missing request id"));
  if (op == nullptr || op->empty()) {
    return err(control_error(ControlErrorCode::badRequest, "missing operation"));
  }
  return Request{*id, *op, frame};
}

Value error_to_value(const Error& error) {
  ValueDictionary d;
  d["domain"] = Value(error.domain);
  d["code"] = Value(error.code);
  d["description"] = Value(error.description);
  return Value(std::move(d));
}

std::optional<Error> error_from_value(const Value& value) {
  const auto* d = value.asDictionary();
  if (d == nullptr) return std::nullopt;
  const std::string* domain = string_field(*d, "domain");
  auto code = integer_field(*d, "code");
  // Domain and code identify an error, so both are required; a missing description just stays
  // empty.
  if (domain == nullptr || !code) return std::nullopt;
  Error e{*domain, *code, {}};
  if (const std::string* text = string_field(*d, "description")) e.description = *text;
  return e;
}

ValueDictionary ok_frame(std::int64_t id, ValueDictionary result) {
  ValueDictionary d;
  d["id"] = Value(id);
  d["ok"] = Value(std::move(result));
  return d;
}

// The same `id` as in the request ties the reply to it; the key `error` in place of `ok` marks
// failure.
ValueDictionary error_frame(std::int64_t id, const Error& error) {
  ValueDictionary d;
  d["id"] = Value(id);
  d["error"] = error_to_value(error);
  return d;
}

}  // namespace veskar::ne
