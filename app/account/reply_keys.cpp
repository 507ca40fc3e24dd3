// Reply key conversion and typed member reads.
#include "app/account/reply_keys.h"

#include <cctype>

namespace veskar::reply_keys {

// Only underscores between words are removed; the first word keeps its case and later ones are
// recased. "_device_SLOTS_" has the core "device_SLOTS" and becomes "_deviceSlots_".
std::string fieldName(std::string_view key) {
  const auto first = key.find_first_not_of('_');
  // An empty key or one made only of underscores has no core and is returned as it is.
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view core = key.substr(first, last - first + 1);
  if (core.find('_') == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, first));
  bool firstWord = true;
  std::size_t pos = 0;
  while (pos <= core.size()) {
    std::size_t next = core.find('_', pos);
    if (next == std::string_view::npos) next = core.size();
    std::string_view word = core.substr(pos, next - pos);
    // Doubled underscores give an empty word, which is skipped: "a__b" becomes "aB".
    if (!word.empty()) {
      if (firstWord) {
        out.append(word);
      } else {
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
        for (char c : word.substr(1)) {
          out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
      }
      firstWord = false;
    }
    pos = next + 1;
  }
  out.append(key.substr(last + 1));
  return out;
}

// Keeps a reference, so the JSON object must outlive this reader.
Fields::Fields(const nlohmann::json& object) : object_(object) {}

// Compares converted names, so "device_id" and "deviceId" both match "deviceId". If both are
// present, the first in the object's order decides, even when it is null.
const nlohmann::json* Fields::value(std::string_view field) const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (fieldName(it.key()) == field) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

std::optional<std::string> Fields::string(std::string_view field) {
  const nlohmann::json* v = value(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    bad_ = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> Fields::boolean(std::string_view field) {
  const nlohmann::json* v = value(field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    bad_ = true;
    return std::nullopt;
  }
  return v->get<bool>();
}

// With a max of 65535, 443 and 443.0 are read as 443, while 65536, -1 and 443.5 mark the record
// bad.
std::optional<std::uint64_t> Fields::unsignedInteger(std::string_view field, std::uint64_t max) {
  const nlohmann::json* v = value(field);
  if (!v) return std::nullopt;
  std::optional<std::uint64_t> n;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_number_float()) {
    // A whole number written with a fraction part still names the same value.
    const double d = v->get<double>();
    // The range is checked before the cast because converting a double of 2^64 or more is
    // undefined. The round trip then rejects fractions: 443.5 becomes 443 and no longer compares
    // equal.
    if (d >= 0 && d < 18446744073709551616.0 &&
        d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      n = static_cast<std::uint64_t>(d);
    }
  }
  if (!n || *n > max) {
    bad_ = true;
    return std::nullopt;
  }
  return n;
}

std::optional<std::vector<std::string>> Fields::strings(std::string_view field) {
  const nlohmann::json* v = value(field);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    bad_ = true;
    return std::nullopt;
  }
  std::vector<std::string> out;
  // One element that is not text rejects the whole list; an empty array is a present, empty list.
  for (const auto& e : *v) {
    if (!e.is_string()) {
      bad_ = true;
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace veskar::reply_keys
