// Strict field readers for the shared records' JSON forms: a present value of the wrong JSON type
// is an error, a missing key or null is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veskar::json_fields {

using nlohmann::json;

// One value read from an object: absent (missing or null), present, or of the wrong type.
template <class T>
struct Field {
  bool bad = false;
  std::optional<T> value;
};

// Parses bytes as one JSON document; discarded (is_discarded()) on malformed text.
json parse(std::span<const std::uint8_t> bytes);
json parse(std::string_view text);

// A non-negative JSON integer within 64 bits (an integral float counts).
std::optional<std::uint64_t> as_u64(const json& j);

Field<bool> boolean(const json& object, const char* key);
Field<std::string> string(const json& object, const char* key);
Field<std::uint64_t> u64(const json& object, const char* key);
Field<double> number(const json& object, const char* key);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& j);

}  // namespace veskar::json_fields
