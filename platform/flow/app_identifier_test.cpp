// Program identifiers: desktop launcher scopes, executable names, and which texts are plain.
#include "platform/flow/app_identifier.h"

#include <gtest/gtest.h>

namespace veskar::flow {
namespace {

// Checks tables of inputs against the exact name or verdict expected. In the first table each
// executable's file name differs from the id its scope should give, or the scope is unusable, so a
// row shows which of the two sources was taken. The second table covers the allowed character set.
TEST(AppIdentifier, DesktopIdFromLauncherScopeElseExecutableName) {
  // These leading folders contain dashes themselves, so the rows also show that only the last
  // component is split.
  const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
  struct Row {
    std::optional<std::string> cgroup;
    std::string exe;
    std::string expected;
  };
  const Row rows[] = {
      {user + "app-gnome-org.gnome.Terminal-4121.scope", "/usr/libexec/gnome-terminal-server",
       "org.gnome.Terminal"},
      {user + "app-gnome-firefox\\x2desr-7310.scope", "/usr/lib/firefox-esr/firefox-esr",
       "firefox-esr"},
      {user + "app-org.kde.konsole-3187.scope", "/usr/bin/konsole", "org.kde.konsole"},
      // Not a launcher scope: a service, a session, a malformed escape, too many parts.
      {user + "app-gnome-org.gnome.Maps@2.service", "/usr/bin/gjs-console", "gjs-console"},
      {"/user.slice/user-1000.slice/session-2.scope", "/usr/bin/curl", "curl"},
      {user + "app-gnome-bad\\x2g-1.scope", "/usr/bin/wget", "wget"},
      {user + "app-a-b-c-1.scope", "/opt/tool/bin/tool", "tool"},
      {std::nullopt, "/usr/bin/python3.11 (deleted)", "python3.11"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(app_identifier(row.cgroup, row.exe), row.expected) << row.cgroup.value_or("-");
  }
}

// Punctuation that package names use, such as the plus signs in "g++", passes, while quotes,
// separators and whitespace fail. The accented letter is two UTF-8 bytes, neither of them in the
// allowed ranges.
TEST(AppIdentifier, OnlyPackageAndDesktopIdCharactersArePlain) {
  const std::pair<std::string, bool> rows[] = {
      {"org.gnome.Terminal", true}, {"g++", true},         {"libc6", true},
      {"firefox-esr", true},        {"my_tool", true},     {"", false},
      {"team\"id", false},          {"two words", false},  {"a/b", false},
      {"caf\xc3\xa9", false},       {"semi;colon", false}, {"tab\t", false},
  };
  for (const auto& [text, plain] : rows) EXPECT_EQ(is_plain_identifier(text), plain) << text;
}

}  // namespace
}  // namespace veskar::flow
