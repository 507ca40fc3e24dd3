// Opening the application when the user logs in: an XDG autostart entry in the user's autostart
// folder, and the settings model that turns it on and off and reads back what took effect.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/texts/user_text.h"

namespace veskar {

namespace desktop_entry {

// One argument of an Exec value: in double quotes when it holds a reserved character (or is
// empty), with `"`, `` ` ``, `$` and `\` escaped inside the quotes; `%` is always doubled.
std::string execArgument(std::string_view argument);
// The Exec value of an argument vector, before the key file's own escapes.
std::string execValue(const std::vector<std::string>& argv);
// A string value as a key file stores it (`\\`, `\n`, `\t`, `\r`, a leading `\s`).
std::string escapeValue(std::string_view value);
// The whole autostart entry that opens `argv`.
std::string autostartEntry(const std::vector<std::string>& argv);
// Whether an entry's text leaves it switched off (Hidden=true, or the desktop's own
// X-GNOME-Autostart-enabled=false).
bool disablesAutostart(std::string_view entry);

}  // namespace desktop_entry

enum class LoginItemStatus { notRegistered, enabled, notFound };

inline constexpr char kAutostartFileName[] = "veskar.desktop";

// $XDG_CONFIG_HOME/autostart (when absolute), else $HOME/.config/autostart; nothing without either.
std::optional<std::filesystem::path> autostartFolder();

// The "Open at Login" switch's model. Status changes only at creation, after each change and at
// each refresh; a failure's text stays in lastError until the next successful change.
class LaunchAtLogin {
 public:
  // The running program, in the user's autostart folder.
  LaunchAtLogin();
  // `folder` nothing: there is nowhere to register (status notFound).
  LaunchAtLogin(std::optional<std::filesystem::path> folder, std::vector<std::string> argv);

  LoginItemStatus status() const { return status_; }
  const std::optional<UserText>& lastError() const { return lastError_; }
  bool isEnabled() const;
  void setEnabled(bool on);
  void refresh();

 private:
  LoginItemStatus readStatus() const;
  std::optional<UserText> registerEntry() const;
  std::optional<UserText> unregisterEntry() const;

  std::optional<std::filesystem::path> folder_;
  std::vector<std::string> argv_;
  LoginItemStatus status_ = LoginItemStatus::notFound;
  std::optional<UserText> lastError_;
};

}  // namespace veskar
