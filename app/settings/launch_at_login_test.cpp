// The autostart entry: Exec quoting, switching it on and off in a temporary config folder, and
// the written entry launched by GLib's desktop-entry parser with the same argument vector.
#include "app/settings/launch_at_login.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::TempDir;

using veskar::testing::read_text;

// Checks the autostart entry from its text to a real launch. Tables cover the quoting and the
// switch-off keys; the model tests then work on a temporary folder and follow the cached status,
// the file and the last error through changes. The last test hands the written file to GLib, an
// independent reader, and expects the original arguments back, which shows that both encoding
// layers are undone in the right order.
TEST(LaunchAtLogin, ExecQuoting) {
  struct Row {
    const char* argument;
    const char* exec;
    const char* stored;  // as the key file line holds it
  };
  // The backslash row shows both layers: `a\b` has two backslashes after the Exec quoting and four
  // in the file. An apostrophe forces quotes but is not escaped inside them.
  const Row rows[] = {
      {"/usr/bin/veskar", "/usr/bin/veskar", "/usr/bin/veskar"},
      {"/opt/My App/veskar", "\"/opt/My App/veskar\"", "\"/opt/My App/veskar\""},
      {"/opt/100%/veskar", "/opt/100%%/veskar", "/opt/100%%/veskar"},
      {"/opt/a b%u", "\"/opt/a b%%u\"", "\"/opt/a b%%u\""},
      {"$HOME", "\"\\$HOME\"", "\"\\\\$HOME\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\\\"hi\\\\\"\""},
      {"`id`", "\"\\`id\\`\"", "\"\\\\`id\\\\`\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\\\\\\\b\""},
      {"it's", "\"it's\"", "\"it's\""},
      {"", "\"\"", "\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    EXPECT_EQ(desktop_entry::execArgument(row.argument), row.exec);
    // Starts from the expected Exec text, not from execArgument's result, so each layer fails on
    // its own.
    EXPECT_EQ(desktop_entry::escapeValue(row.exec), row.stored);
  }
  EXPECT_EQ(desktop_entry::execValue({"/opt/My App/veskar", "--hidden"}),
            "\"/opt/My App/veskar\" --hidden");
  EXPECT_EQ(desktop_entry::escapeValue(" lead\ttab\nline"), "\\slead\\ttab\\nline");
}

TEST(LaunchAtLogin, EnableReadBackDisable) {
  TempDir config;
  // The folder doesn't exist yet: the first status must cope with that, and switching on must
  // create it.
  const auto folder = config / "autostart";
  const auto entry = folder / kAutostartFileName;
  LaunchAtLogin item(folder, {"/opt/My App/veskar"});
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(item.isEnabled());

  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(item.lastError(), std::nullopt);
  // The newlines on both sides pin the whole Exec line, not just a part of it.
  EXPECT_NE(read_text(entry).find("\nExec=\"/opt/My App/veskar\"\n"), std::string::npos);
  // A second model has no state from the first, so its status can come from the file alone.
  EXPECT_EQ(LaunchAtLogin(folder, {"/opt/My App/veskar"}).status(), LoginItemStatus::enabled);

  // The desktop's own switch turned the entry off: a refresh reads it as off.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=veskar\nHidden=true\n";
  // The file has changed but the cached status has not; it takes the refresh below to notice.
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  item.refresh();
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

  // Switching on replaces the whole file, and the Hidden line goes with it.
  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  item.setEnabled(false);
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Removing an entry that is already gone is not an error.
  item.setEnabled(false);
  EXPECT_EQ(item.lastError(), std::nullopt);
}

TEST(LaunchAtLogin, FailureShownUntilNextSuccessfulChange) {
  TempDir config;
  const auto folder = config / "autostart";
  // A plain file where the folder should be makes registration fail.
  std::ofstream(folder) << "not a folder";
  LaunchAtLogin item(folder, {"/usr/bin/veskar"});
  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  ASSERT_TRUE(item.lastError());
  EXPECT_TRUE(item.lastError()->shown().contains(QString::fromStdString(folder.string())));
  // A refresh reads the status again but leaves the error text in place.
  item.refresh();
  EXPECT_TRUE(item.lastError());

  std::filesystem::remove(folder);
  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_EQ(item.lastError(), std::nullopt);

  // Without a folder the attempt leaves an error, yet the status remains notFound and not
  // notRegistered.
  LaunchAtLogin nowhere(std::nullopt, {"/usr/bin/veskar"});
  EXPECT_EQ(nowhere.status(), LoginItemStatus::notFound);
  nowhere.setEnabled(true);
  EXPECT_EQ(nowhere.status(), LoginItemStatus::notFound);
  EXPECT_TRUE(nowhere.lastError());
}

TEST(LaunchAtLogin, DisabledEntries) {
  struct Row {
    const char* entry;
    bool disabled;
  };
  // Blanks around "=" and a trailing carriage return are ignored, and keys count in the main group
  // only.
  const Row rows[] = {
      {"[Desktop Entry]\nExec=veskar\n", false},
      {"[Desktop Entry]\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true\r\n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nExec=veskar\n[Desktop Action new]\nHidden=true\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(desktop_entry::disablesAutostart(row.entry), row.disabled);
  }
}

// GLib passes the child's process id here; the test needs it to wait for that child.
void recordPid(GDesktopAppInfo*, GPid pid, gpointer out) {
  *static_cast<GPid*>(out) = pid;
}

// The Exec line as GLib reads it: the key file's escapes, the field codes ("%%" is "%"), then
// the quoting.
std::vector<std::string> parsedExec(const std::string& entry) {
  // g_key_file_get_string undoes the key-file escapes, the loop turns "%%" into "%", and
  // g_shell_parse_argv undoes the quotes. A file that doesn't load or an Exec that doesn't parse
  // gives an empty vector, which fails the comparison.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    for (const char* c = exec ? exec : ""; *c; ++c) {
      expanded += *c;
      // Skips the second "%" of a pair; a lone "%" is kept, so a missing doubling is not noticed
      // at this step.
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    g_free(exec);
    gchar** parsed = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr)) {
      for (gchar** a = parsed; *a; ++a) argv.emplace_back(*a);
      g_strfreev(parsed);
    }
  }
  g_key_file_free(file);
  return argv;
}

// Arguments full of characters the Exec line must quote, after a program whose path holds a
// space (and, in the second row, a "%": GLib's loader looks that program up before it expands
// "%%", so it refuses to launch it and only the parse is compared).
TEST(LaunchAtLogin, DesktopParserGivesTheSameArgumentVector) {
  struct Row {
    const char* programDir;
    bool launch;
  };
  for (const Row row : {Row{"My Apps", true}, Row{"My Apps 100%u", false}}) {
    SCOPED_TRACE(row.programDir);
    TempDir config;
    const auto programDir = config / row.programDir;
    std::filesystem::create_directories(programDir);
    const auto program = programDir / "veskar";
    // The script's first argument is the file it writes to. It isn't shifted away, so the output
    // lists the program, that path and the remaining arguments, one per line.
    std::ofstream(program) << "#!/bin/sh\nout=$1\nprintf '%s\\n' \"$0\" \"$@\" > \"$out\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The output path holds spaces and a "%" too: a wrongly decoded path would put the output
    // somewhere else. The empty argument must survive as a blank line.
    const std::vector<std::string> argv = {program.string(), (config / "argv 50% out").string(),
                                           "it's \"$HOME\" `id` \\ 50%% %U", "", "plain"};
    LaunchAtLogin item(config / "autostart", argv);
    item.setEnabled(true);
    ASSERT_EQ(item.status(), LoginItemStatus::enabled);
    const auto entry = (config / "autostart" / kAutostartFileName).string();
    EXPECT_EQ(parsedExec(entry), argv);
    if (!row.launch) continue;

    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(app, nullptr) << "GLib refused the entry";
    GError* error = nullptr;
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below; otherwise GLib would
    // collect it and the exit status would be lost.
    const gboolean launched =
        g_desktop_app_info_launch_uris_as_manager(app, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                                  nullptr, nullptr, recordPid, &pid, &error);
    g_object_unref(app);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    int status = 0;
    // Waiting for the exit also ensures the output file is complete before it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected;
    for (const auto& argument : argv) expected += argument + "\n";
    EXPECT_EQ(read_text(config / "argv 50% out"), expected);
  }
}

}  // namespace
}  // namespace veskar
