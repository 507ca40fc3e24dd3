// Typed values and their tagged JSON form.
#include "platform/value.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base64.h"

namespace veskar {
namespace {

using nlohmann::json;

// Tags of the JSON form; also the control socket's form of bytes.
constexpr const char* kDataTag = "$data";
constexpr const char* kDictTag = "$dict";
// Nesting beyond this is refused when reading, so hostile files cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Recurses through arrays and dictionaries. Only bytes and dictionaries with a "$" key need a tag,
// since the other types already differ in JSON: the double 1.0 is written with its decimal point
// and so reads back as a double, not an integer.
json to_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bytes>) {
          return json{{kDataTag, base64_encode(v)}};
        } else if constexpr (std::is_same_v<T, ValueArray>) {
          json out = json::array();
          for (const auto& item : v) out.push_back(to_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, ValueDictionary>) {
          json out = json::object();
          bool tagged = false;
          for (const auto& [key, item] : v) {
            // A leading "$" on one key is enough to wrap the whole dictionary, whether or not the
            // key is one of the two tags.
            if (!key.empty() && key.front() == '$') tagged = true;
            out[key] = to_json(item);
          }
          if (tagged) return json{{kDictTag, std::move(out)}};
          return out;
        } else {
          return json(v);
        }
      },
      value.storage());
}

std::optional<Value> from_json(const json& j, int depth);

// Reads the items one level below `depth`; a single unreadable item refuses the whole dictionary
// instead of being dropped.
std::optional<ValueDictionary> dictionary_from(const json& j, int depth) {
  ValueDictionary out;
  for (const auto& [key, item] : j.items()) {
    auto v = from_json(item, depth + 1);
    if (!v) return std::nullopt;
    out.emplace(key, std::move(*v));
  }
  return out;
}

std::optional<Value> from_json(const json& j, int depth) {
  // Checked on entry, before any child is visited, so recursion stops at the first value nested
  // deeper than kMaxDepth.
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The parser gives non-negative integers as unsigned, so an ordinary 3 comes through here
      // too. 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a
      // double and may lose precision.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<double>(u));
      }
      return Value(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string:
      return Value(j.get<std::string>());
    case json::value_t::array: {
      ValueArray out;
      for (const auto& item : j) {
        auto v = from_json(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case json::value_t::object: {
      // A tag counts only as the sole key. The writer wraps any dictionary holding "$data", so an
      // untagged object of this shape can only mean bytes; a payload that is not valid Base64 text
      // is refused, not read as a dictionary.
      if (j.size() == 1 && j.contains(kDataTag)) {
        const auto& text = j[kDataTag];
        if (!text.is_string()) return std::nullopt;
        auto bytes = base64_decode(text.get<std::string>());
        if (!bytes) return std::nullopt;
        return Value(std::move(*bytes));
      }
      if (j.size() == 1 && j.contains(kDictTag)) {
        const auto& inner = j[kDictTag];
        if (!inner.is_object()) return std::nullopt;
        // Passes `depth` unchanged: the "$dict" wrapper is not a level of the value, so wrapping
        // does not use up the nesting limit.
        auto d = dictionary_from(inner, depth);
        if (!d) return std::nullopt;
        return Value(std::move(*d));
      }
      auto d = dictionary_from(j, depth);
      if (!d) return std::nullopt;
      return Value(std::move(*d));
    }
    // JSON null ends here, and because callers pass the failure up, one null anywhere refuses the
    // whole text.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<bool> Value::asBool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // Outside the range of int64 (or NaN) there is no integer to give.
    if (!(std::fabs(*d) < 9.2e18)) return std::nullopt;
    // The bound 9.2e18 lies just under 2^63 (about 9.223e18), so this cast cannot overflow;
    // doubles in the small gap between them yield nothing as well.
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded here, as a double cannot hold each of them
  // exactly.
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::string value_to_json(const Value& value) {
  // Invalid UTF-8 in strings is replaced rather than thrown on.
  return to_json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Value> value_from_json(std::string_view text) {
  // Depth is checked while parsing too: the DOM parser itself recurses.
  int depth = 0;
  bool too_deep = false;
  json::parser_callback_t guard = [&](int d, json::parse_event_t, json&) {
    depth = d;
    // Twice kMaxDepth, because one wrapped dictionary takes two JSON levels, the "$dict" object
    // and the one inside it. from_json then applies the exact limit to the value's own levels.
    if (d > kMaxDepth * 2) too_deep = true;
    return !too_deep;
  };
  json j = json::parse(text.begin(), text.end(), guard, false);
  // Exceptions are turned off in the parse call, so malformed text shows up as a discarded value.
  if (too_deep || j.is_discarded()) return std::nullopt;
  return from_json(j, 0);
}

}  // namespace veskar
