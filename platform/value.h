// Typed property values (bool, integer, double, string, data, array, dictionary) as defaults,
// start options and provider configurations hold them, with a JSON form that keeps every type
// apart: a bool never reads back as a number and data never as a string.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veskar {

class Value;
using Bytes = std::vector<std::uint8_t>;
using ValueArray = std::vector<Value>;
using ValueDictionary = std::map<std::string, Value>;

class Value {
 public:
  using Storage =
      std::variant<bool, std::int64_t, double, std::string, Bytes, ValueArray, ValueDictionary>;

  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueArray a) : v_(std::move(a)) {}
  Value(ValueDictionary d) : v_(std::move(d)) {}

  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  bool isNumber() const { return isInteger() || isDouble(); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isData() const { return std::holds_alternative<Bytes>(v_); }
  bool isArray() const { return std::holds_alternative<ValueArray>(v_); }
  bool isDictionary() const { return std::holds_alternative<ValueDictionary>(v_); }

  // Each accessor answers only for its own type (numbers convert between integer and double).
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;  // a double truncates toward zero
  std::optional<double> asDouble() const;
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Bytes* asData() const { return std::get_if<Bytes>(&v_); }
  const ValueArray* asArray() const { return std::get_if<ValueArray>(&v_); }
  const ValueDictionary* asDictionary() const { return std::get_if<ValueDictionary>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

// JSON text of a value. Data is written as {"$data":"<base64>"}; a dictionary with a key that
// begins with "$" is wrapped as {"$dict":{...}} so it cannot be taken for a tagged value.
std::string value_to_json(const Value& value);
// Reads what value_to_json writes; nothing on malformed text. JSON null is refused.
std::optional<Value> value_from_json(std::string_view text);

}  // namespace veskar
