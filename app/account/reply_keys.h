// Reading service replies whose keys come in snake case or camel case: a reply key is turned
// into a field name the way the service's reply decoder does, and fields are looked up by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veskar::reply_keys {

// "account_number" -> "accountNumber", "device_SLOTS" -> "deviceSlots"; a key without an inner
// underscore is kept; leading and trailing underscores stay.
std::string fieldName(std::string_view key);

// One member of a reply object, looked up by field name. Missing and null read as absent; a
// value of another JSON type (or out of range) marks the field bad.
class Fields {
 public:
  // `object` must be a JSON object.
  explicit Fields(const nlohmann::json& object);

  std::optional<std::string> string(std::string_view field);
  std::optional<bool> boolean(std::string_view field);
  std::optional<std::uint64_t> unsignedInteger(std::string_view field, std::uint64_t max);
  std::optional<std::vector<std::string>> strings(std::string_view field);
  // The member itself when present and not null (no type check).
  const nlohmann::json* value(std::string_view field) const;

  // A required field read as absent makes the record fail too.
  template <class T>
  T required(std::optional<T> v) {
    if (!v) bad_ = true;
    return v ? std::move(*v) : T{};
  }
  void fail() { bad_ = true; }
  bool bad() const { return bad_; }

 private:
  const nlohmann::json& object_;
  bool bad_ = false;
};

}  // namespace veskar::reply_keys
