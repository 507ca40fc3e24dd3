// Strict JSON field readers shared by the records.
#include "shared/json_fields.h"

#include <cmath>

namespace veskar::json_fields {

json parse(std::span<const std::uint8_t> bytes) {
  // The null argument means no parse callback, and false turns exceptions off, so callers must
  // test the result for is_discarded().
  return json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

json parse(std::string_view text) {
  return json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::uint64_t> as_u64(const json& j) {
  // Tested first because is_number_integer() also holds for unsigned values, and those above the
  // int64 range would not survive the signed read below.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 2^64 is the first double beyond the range.
    if (!(d >= 0) || d >= 18446744073709551616.0 || std::floor(d) != d) return std::nullopt;
    // Only whole values get here, so nothing is cut off: 3.0 gives 3, while 3.5, -1.0 and NaN were
    // refused above.
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

namespace {
template <class T, class Get>
Field<T> read(const json& object, const char* key, Get get) {
  Field<T> out;
  auto it = object.find(key);
  // Leaves `bad` false with no value, which means absent. find() on something that is not an
  // object also gives end(), so its fields all read as absent.
  if (it == object.end() || it->is_null()) return out;
  out.value = get(*it);
  // The key is present, so an empty result from `get` means its value was unacceptable.
  out.bad = !out.value.has_value();
  return out;
}
}  // namespace

Field<bool> boolean(const json& object, const char* key) {
  return read<bool>(object, key, [](const json& j) -> std::optional<bool> {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
  });
}

Field<std::string> string(const json& object, const char* key) {
  return read<std::string>(object, key, [](const json& j) -> std::optional<std::string> {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  });
}

Field<std::uint64_t> u64(const json& object, const char* key) {
  // A number can be bad here too: -1 and 1.5 are refused by as_u64.
  return read<std::uint64_t>(object, key, [](const json& j) { return as_u64(j); });
}

Field<double> number(const json& object, const char* key) {
  return read<double>(object, key, [](const json& j) -> std::optional<double> {
    // Holds for integers as well, so 3 reads as 3.0.
    if (!j.is_number()) return std::nullopt;
    return j.get<double>();
  });
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace veskar::json_fields
