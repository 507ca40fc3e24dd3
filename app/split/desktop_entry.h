// Desktop entries (the freedesktop Desktop Entry Specification) as text: found by desktop-file id
// in the XDG data folders and read for their name and icon. Nothing in them is ever run.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

struct DesktopEntry {
  // The keys of the [Desktop Entry] group as written ("Name[de]"), their values unescaped.
  std::map<std::string, std::string> keys;

  // Nothing when the text has no [Desktop Entry] group.
  static std::optional<DesktopEntry> parse(std::string_view text);
  // A key's value; for a locale ("pt_BR", "sr@latin") its best localized form:
  // lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang, then the plain key.
  std::optional<std::string> value(const std::string& key, std::string_view locale = {}) const;
};

// The suffix of a desktop-file id and of its file.
inline constexpr std::string_view kDesktopFileSuffix = ".desktop";

// The entry in the file at `path`; nothing for a file that is not a regular one, is too large to
// be an entry, or has no [Desktop Entry] group.
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& path);

// The XDG data folders, the one that wins first: $XDG_DATA_HOME (else ~/.local/share), then
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share). Relative entries are ignored.
std::vector<std::filesystem::path> xdgDataDirs();

// The file of a desktop-file id ("org.example.App.desktop") under the first data folder's
// "applications" that holds one; a "-" in the id may stand for a subfolder ("kde4-app.desktop"
// is also "kde4/app.desktop"). Nothing when none does, or when the one that wins is Hidden.
std::optional<std::filesystem::path> findDesktopFile(
    std::string_view id, const std::vector<std::filesystem::path>& dataDirs);

}  // namespace veskar
