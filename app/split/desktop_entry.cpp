// Desktop entries: the key-file text and the look-up by desktop-file id.
#include "app/split/desktop_entry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veskar {

namespace {

// Resolves a desktop-file id to a file, and a file to a map of keys. findDesktopFile takes the
// data folders in the order given, lets lookUp search each one's "applications", and reads the hit
// through readDesktopEntry to learn whether it is hidden. readDesktopEntry checks the file's type
// and size before it hands the text to DesktopEntry::parse; value then picks the localized key
// from the parsed map. Nothing is cached, so a later call sees changed files and variables.
// Missing or malformed input comes back as nullopt.
constexpr std::string_view kGroup = "[Desktop Entry]";
// An entry larger than this is not one: the name and icon sit in a few hundred bytes.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

// The result is a view into the caller's text and must not outlive it. Dropping '\r' at the end
// lets parse split on '\n' alone and still read CRLF lines.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The escapes of a string value: \s, \n, \t, \r and \\; any other backslash stays.
std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash in last place has nothing to escape and is copied as it is; the same test keeps
    // the ++i below inside the value.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// `applications/` + the id, where each "-" may also be a folder boundary.
std::optional<std::filesystem::path> lookUp(const std::filesystem::path& folder,
                                            std::string_view id) {
  std::error_code error;
  const std::filesystem::path whole = folder / std::string(id);
  if (std::filesystem::exists(whole, error)) return whole;
  // The leftmost dash is tried first and the recursion splits the rest: "a-b-c.desktop" is sought
  // as a/b-c.desktop, a/b/c.desktop, then a-b/c.desktop.
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos;
       dash = id.find('-', dash + 1)) {
    const std::filesystem::path sub = folder / std::string(id.substr(0, dash));
    // A leading dash would give an empty folder name, which is this same folder again, and
    // "-x.desktop" would then match "x.desktop".
    if (dash == 0 || !std::filesystem::is_directory(sub, error)) continue;
    if (auto found = lookUp(sub, id.substr(dash + 1))) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
  std::optional<DesktopEntry> entry;
  bool inGroup = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read again for
    // ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first such group counts.
      if (inGroup) break;
      inGroup = line == kGroup;
      // The entry exists from here on, so the inGroup test below also guards the entry-> that
      // stores a key.
      if (inGroup) entry.emplace();
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key(trimmed(line.substr(0, equals)));
    if (key.empty()) continue;
    // emplace keeps the first of two equal keys. Trimming comes before unescaping, so a space
    // written as \s at either end of a value survives.
    entry->keys.emplace(key, unescaped(trimmed(line.substr(equals + 1))));
  }
  return entry;
}

std::optional<std::string> DesktopEntry::value(const std::string& key,
                                               std::string_view locale) const {
  // "lang_COUNTRY.ENCODING@MODIFIER": the encoding never takes part.
  std::string_view modifier;
  // Cut from the back: "sr_RS.UTF-8@latin" gives modifier "latin", locale "sr_RS" and lang "sr",
  // so the forms tried are sr_RS@latin, sr_RS, sr@latin and sr.
  if (const std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const std::size_t dot = locale.find('.'); dot != std::string_view::npos)
    locale = locale.substr(0, dot);
  const std::string_view lang = locale.substr(0, locale.find('_'));
  std::vector<std::string> tried;
  const auto with = [](std::string_view base, std::string_view mod) {
    return mod.empty() ? std::string(base) : std::string(base) + "@" + std::string(mod);
  };
  if (!lang.empty()) {
    if (locale != lang && !modifier.empty()) tried.push_back(with(locale, modifier));
    if (locale != lang) tried.push_back(std::string(locale));
    if (!modifier.empty()) tried.push_back(with(lang, modifier));
    tried.push_back(std::string(lang));
  }
  for (const std::string& form : tried) {
    if (auto it = keys.find(key + "[" + form + "]"); it != keys.end()) return it->second;
  }
  if (auto it = keys.find(key); it != keys.end()) return it->second;
  return std::nullopt;
}

std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return DesktopEntry::parse(text.str());
}

std::vector<std::filesystem::path> xdgDataDirs() {
  std::vector<std::filesystem::path> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME counts as unset; if HOME is no absolute path either, the
  // list has no user folder.
  if (home && home[0] == '/') {
    dirs.emplace_back(home);
  } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
    dirs.push_back(std::filesystem::path(user) / ".local" / "share");
  }
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view list = env && *env ? env : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(std::string(dir));
  }
  return dirs;
}

std::optional<std::filesystem::path> findDesktopFile(
    std::string_view id, const std::vector<std::filesystem::path>& dataDirs) {
  if (id.empty() || !id.ends_with(kDesktopFileSuffix) || id.find('/') != std::string_view::npos ||
      id.starts_with("."))
    return std::nullopt;
  for (const auto& dir : dataDirs) {
    const auto found = lookUp(dir / "applications", id);
    if (!found) continue;
    // The first one found stands for the id; a hidden one means the id is deleted.
    const auto entry = readDesktopEntry(*found);
    // Returning here instead of going on to the next folder is what lets a user's hidden copy
    // suppress the system's entry. An unreadable file ends the search in the same way.
    if (!entry || entry->value("Hidden") == "true") return std::nullopt;
    return found;
  }
  return std::nullopt;
}

}  // namespace veskar
