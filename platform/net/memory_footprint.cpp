// Footprint from /proc/self/status.
#include "platform/net/memory_footprint.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace veskar::net {

namespace {
// The value of a "Name:   123 kB" line in bytes.
std::optional<std::uint64_t> field_bytes(std::string_view status, std::string_view name) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    auto end = status.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then lies past the size and
    // the loop stops.
    if (end == std::string_view::npos) end = status.size();
    auto line = status.substr(pos, end - pos);
    pos = end + 1;
    // The length test comes first so that indexing the character after the name stays in bounds.
    // Requiring a colon there keeps "RssAnon" from matching a line named "RssAnonX".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    auto rest = line.substr(name.size() + 1);
    auto first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    rest = rest.substr(first);
    std::uint64_t value = 0;
    // from_chars skips no white space itself, hence the trimming above. It fails on a missing
    // number and on one too large for 64 bits, and otherwise leaves p behind the last digit, where
    // the unit is looked for.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    std::string_view unit(p, rest.data() + rest.size() - p);
    return unit.find("kB") != std::string_view::npos ? value * 1024 : value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::uint64_t> parse_memory_footprint(std::string_view status) {
  auto anon = field_bytes(status, "RssAnon");
  auto shmem = field_bytes(status, "RssShmem");
  if (!anon || !shmem) return std::nullopt;
  // Kernels without swap support leave VmSwap out.
  return *anon + *shmem + field_bytes(status, "VmSwap").value_or(0);
}

std::optional<std::uint64_t> memory_footprint() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives until the end of this full expression, long enough for the
  // string_view parameter.
  return parse_memory_footprint(text.str());
}

}  // namespace veskar::net
