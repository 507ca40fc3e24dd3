// Desktop launcher scope names and executable names as program identifiers.
#include "platform/flow/app_identifier.h"

#include <algorithm>
#include <vector>

namespace veskar::flow {
namespace {

// Turns a cgroup path or an executable path into one program name. The last path component is
// stripped of its prefix and suffix, split at dashes, and only then is the id part unescaped, so
// an escaped dash never counts as a separator. Whatever does not fit that shape falls back to the
// executable's file name.
constexpr std::string_view kScopePrefix = "app-";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr std::string_view kDeleted = " (deleted)";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// systemd's unit-name escaping: "\xNN" back to the byte.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs three characters after the backslash; a shorter tail fails the whole text
    // rather than being copied as it is.
    if (i + 3 >= text.size()) return std::nullopt;
    if (text[i + 1] != 'x') return std::nullopt;
    const int hi = hex_digit(text[i + 2]);
    const int lo = hex_digit(text[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_id_of_cgroup(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!unit.starts_with(kScopePrefix) || !unit.ends_with(kScopeSuffix)) return std::nullopt;
  // The prefix ends in a dash, which the suffix lacks, so the two cannot overlap and the length
  // cannot wrap below zero.
  unit = unit.substr(kScopePrefix.size(), unit.size() - kScopePrefix.size() - kScopeSuffix.size());
  // Unescaped dashes separate launcher, id and the random tail.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = unit.find('-', start);
    // On the last part dash is npos, and substr cuts the oversized count to the end of the text.
    parts.push_back(unit.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string_view id;
  // "org.kde.konsole-3187" has no launcher, so the id comes first; in "gnome-firefox\x2desr-7310"
  // it is in the middle.
  if (parts.size() == 2) {
    id = parts[0];
  } else if (parts.size() == 3) {
    id = parts[1];
  } else {
    return std::nullopt;
  }
  auto unescaped = unescape(id);
  if (!unescaped || unescaped->empty()) return std::nullopt;
  return unescaped;
}

std::string app_identifier(const std::optional<std::string>& cgroup_path,
                           std::string_view exe_path) {
  if (cgroup_path) {
    if (auto id = desktop_id_of_cgroup(*cgroup_path)) return *id;
  }
  if (exe_path.ends_with(kDeleted)) exe_path.remove_suffix(kDeleted.size());
  const std::size_t slash = exe_path.rfind('/');
  return std::string(slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1));
}

bool is_plain_identifier(std::string_view text) {
  // The explicit ranges do not depend on the locale and reject every byte outside ASCII. The empty
  // check is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+';
  });
}

}  // namespace veskar::flow
