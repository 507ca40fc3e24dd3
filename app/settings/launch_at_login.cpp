// The autostart entry: its text, and registering it atomically in the user's autostart folder.
#include "app/settings/launch_at_login.h"

#include <cstdlib>
#include <system_error>

#include "platform/safe_dir.h"

namespace veskar {

namespace desktop_entry {

namespace {

// Turns an argument vector into a desktop entry and uses the file in the autostart folder as the
// record of whether login start is on. Encoding has two layers, execArgument's quoting and then
// escapeValue's key-file escapes, and a reader undoes them in reverse order. LaunchAtLogin caches
// a status that readStatus derives from the file. setEnabled writes or removes the file and then
// reads it back, so the status shows what took effect and not what was asked for.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped at the end only: splitting a CRLF file at "\n" leaves one there.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string execArgument(std::string_view argument) {
  // An empty argument needs the quotes, or it would vanish between the separating spaces.
  const bool quote =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    // These four characters are all in kReserved, so an argument holding one is quoted and the
    // escape applies.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // `%` does not force quotes, so it is doubled in both forms; a single one would be read as a
    // field code. `/opt/a b%u` becomes `"/opt/a b%%u"`.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string execValue(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& argument : argv) {
    // Testing for empty output finds the first argument reliably, because execArgument gives at
    // least `""`.
    if (!out.empty()) out += ' ';
    out += execArgument(argument);
  }
  return out;
}

// Backslashes added by the Exec quoting are doubled again here: `$HOME` is first `"\$HOME"`, then
// stored as `"\\$HOME"`.
std::string escapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Readers skip blanks after the "=", so a leading space would be lost unescaped; later
        // spaces are kept as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostartEntry(const std::vector<std::string>& argv) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VESKAR\n"
         "Comment=Open VESKAR when you log in\n"
         "Exec=" +
         escapeValue(execValue(argv)) +
         "\n"
         "Icon=veskar\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Walks the text line by line and stops at the first key that switches the entry off, so a later
// line can't switch it on again.
bool disablesAutostart(std::string_view entry) {
  bool inMainGroup = false;
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    const std::string_view line = trimmed(entry.substr(0, end));
    // A last line without "\n" leaves the rest empty and ends the loop.
    entry = end == std::string_view::npos ? std::string_view{} : entry.substr(end + 1);
    if (line.starts_with('[')) {
      // Any other group header ends the match, so a Hidden=true under a desktop action does not
      // count.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inMainGroup || eq == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, eq));
    const std::string_view value = trimmed(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return true;
    }
  }
  return false;
}

}  // namespace desktop_entry

std::optional<std::filesystem::path> autostartFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    std::filesystem::path path(config);
    // An empty or relative value is not absolute and falls through to HOME.
    if (path.is_absolute()) return path / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> runningProgram() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // The empty vector makes the status notFound and registration fail with a message.
  if (error) return {};
  return {program.string()};
}

// The folder itself may be a link (a dotfile manager's): open what it points to.
std::optional<SafeDir> openFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // canonical() fails for a folder that doesn't exist, which is why registerEntry creates it
  // before opening it.
  auto real = std::filesystem::canonical(folder, error);
  if (error) return std::nullopt;
  return SafeDir::open(real);
}

// A path as the user reads it, kept left to right inside right-to-left text.
QString pathText(const std::filesystem::path& path) {
  return QChar(0x2066) + QString::fromStdString(path.string()) + QChar(0x2069);
}

}  // namespace

LaunchAtLogin::LaunchAtLogin() : LaunchAtLogin(autostartFolder(), runningProgram()) {}

LaunchAtLogin::LaunchAtLogin(std::optional<std::filesystem::path> folder,
                             std::vector<std::string> argv)
    : folder_(std::move(folder)), argv_(std::move(argv)) {
  status_ = readStatus();
}

bool LaunchAtLogin::isEnabled() const {
  return status_ == LoginItemStatus::enabled;
}

void LaunchAtLogin::setEnabled(bool on) {
  auto failure = on ? registerEntry() : unregisterEntry();
  if (failure) {
    lastError_ = std::move(failure);
  } else {
    lastError_.reset();
  }
  // Read back after failures too: if the removal failed, the status stays enabled.
  status_ = readStatus();
}

void LaunchAtLogin::refresh() {
  status_ = readStatus();
}

LoginItemStatus LaunchAtLogin::readStatus() const {
  if (!folder_ || argv_.empty()) return LoginItemStatus::notFound;
  auto dir = openFolder(*folder_);
  if (!dir) return LoginItemStatus::notRegistered;
  auto entry = dir->read(kAutostartFileName);
  if (!entry) return LoginItemStatus::notRegistered;
  // A view into the bytes of `entry`, which must outlive it.
  const std::string_view text(reinterpret_cast<const char*>(entry->data()), entry->size());
  return desktop_entry::disablesAutostart(text) ? LoginItemStatus::notRegistered
                                                : LoginItemStatus::enabled;
}

std::optional<UserText> LaunchAtLogin::registerEntry() const {
  if (!folder_ || argv_.empty())
    return UserText("There is no autostart folder to open VESKAR from.");
  std::error_code error;
  std::filesystem::create_directories(*folder_, error);
  if (error) {
    return UserText(QStringLiteral("Couldn\u2019t create %1$@: %2$@"),
                    {pathText(*folder_), QString::fromStdString(error.message())});
  }
  auto dir = openFolder(*folder_);
  if (!dir) return UserText(QStringLiteral("Couldn\u2019t open %@."), {pathText(*folder_)});
  const std::string entry = desktop_entry::autostartEntry(argv_);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
  // Mode 0644 lets the owner write and everyone read.
  if (!dir->write_atomic(kAutostartFileName, bytes, 0644)) {
    return UserText(QStringLiteral("Couldn\u2019t write %@."),
                    {pathText(*folder_ / kAutostartFileName)});
  }
  return std::nullopt;
}

std::optional<UserText> LaunchAtLogin::unregisterEntry() const {
  // With no folder, or one that can't be opened, there is nothing to remove. That counts as
  // success, so setEnabled(false) clears an earlier error.
  if (!folder_) return std::nullopt;
  auto dir = openFolder(*folder_);
  if (!dir) return std::nullopt;
  if (!dir->remove(kAutostartFileName)) {
    return UserText(QStringLiteral("Couldn\u2019t remove %@."),
                    {pathText(*folder_ / kAutostartFileName)});
  }
  return std::nullopt;
}

}  // namespace veskar
