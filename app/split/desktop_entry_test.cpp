// Desktop entries read as text: the group's keys with their escapes and locales, the look-up by
// desktop-file id across the data folders, and the name and icon of a listed app.
#include "app/split/desktop_entry.h"

#include "app/split/app_presentation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

// Checks desktop entries first as plain text and then as files. The text test calls
// DesktopEntry::parse directly; the fixture's tests write entries under a temporary folder and go
// through findDesktopFile and desktopPresentation. The data folders are passed in as arguments, so
// the XDG variables of the machine play no part. Most expectations sit in row tables whose
// failures print the id or locale concerned.
TEST(DesktopEntry, ReadsTheDesktopEntryGroupOnly) {
  const auto entry = DesktopEntry::parse(
      "# a comment\n"
      "[Other]\nName=Not this\n"
      "[Desktop Entry]\n"
      "Name = Text Editor \n"
      "Name[de]=Texteditor\n"
      "Name[de_CH]=Texteditor (Schweiz)\n"
      "Name[sr@latin]=Uređivač\n"
      "Comment=Line one\\nline two\\sand \\\\ a \\q\r\n"
      "Icon=org.example.Editor\n"
      "no equals sign\n"
      "Name=a second Name is ignored\n"
      "[Desktop Action new]\nName=Not this either\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->value("Icon"), "org.example.Editor");
  EXPECT_EQ(entry->value("Comment"), "Line one\nline two and \\ a \\q");
  EXPECT_EQ(entry->value("Exec"), std::nullopt);
  struct Row {
    const char* locale;
    const char* name;
  };
  // "de_AT.UTF-8" loses its encoding, finds no Name[de_AT] and settles for Name[de]; "sr_RS@latin"
  // passes over two forms before Name[sr@latin]; "fr_FR" ends at the plain key.
  for (const Row& r : {Row{"", "Text Editor"}, Row{"de", "Texteditor"},
                       Row{"de_AT.UTF-8", "Texteditor"}, Row{"de_CH", "Texteditor (Schweiz)"},
                       Row{"sr_RS@latin", "Uređivač"}, Row{"fr_FR", "Text Editor"}})
    EXPECT_EQ(entry->value("Name", r.locale), r.name) << r.locale;
  EXPECT_FALSE(DesktopEntry::parse("[Desktop Action x]\nName=x\n"));
  EXPECT_FALSE(DesktopEntry::parse(""));
}

// Googletest builds a new fixture object for each test, so files written by one are not seen by
// the next.
class DesktopFiles : public ::testing::Test {
 protected:
  // Writes `text` to `relative` under the temporary folder.
  std::filesystem::path write(const std::string& relative, const std::string& text) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path path(const std::string& relative) const { return dir_.path() / relative; }

  testing::TempDir dir_;
};

TEST_F(DesktopFiles, TheFirstDataFolderWinsAndHiddenDeletes) {
  write("home/applications/org.example.A.desktop", "[Desktop Entry]\nName=Mine\n");
  write("system/applications/org.example.A.desktop", "[Desktop Entry]\nName=System\n");
  write("system/applications/kde4/viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
  // The system folder holds a visible entry with the same id, so the nullopt row passes only if
  // the search stops at the hidden one.
  write("home/applications/org.example.Gone.desktop", "[Desktop Entry]\nHidden=true\n");
  write("system/applications/org.example.Gone.desktop", "[Desktop Entry]\nName=Gone\n");
  const std::vector<std::filesystem::path> dirs = {path("home"), path("system")};
  struct Row {
    const char* id;
    std::optional<std::string> found;  // relative to the temporary folder
  };
  const Row rows[] = {
      {"org.example.A.desktop", "home/applications/org.example.A.desktop"},
      {"kde4-viewer.desktop", "system/applications/kde4/viewer.desktop"},
      {"org.example.Gone.desktop", std::nullopt},
      {"missing.desktop", std::nullopt},
      {"org.example.A", std::nullopt},
      {"../applications/org.example.A.desktop", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto found = findDesktopFile(r.id, dirs);
    EXPECT_EQ(found, r.found ? std::optional(path(*r.found)) : std::nullopt) << r.id;
  }
}

TEST_F(DesktopFiles, AListedAppTakesItsEntrysNameAndIconOnlyWhileTheEntryRunsIt) {
  // An empty file without execute permission will do: its path has a slash, so no PATH search
  // tests it, and resolving it needs only that it exists.
  const auto program = write("bin/editor", "");
  // The quotes keep the path one word even if the temporary folder's name has a space; %F falls
  // away because only the first word is read.
  const std::string exec = "Exec=\"" + program.string() + "\" %F\n";
  write("data/applications/org.example.Editor.desktop",
        "[Desktop Entry]\nName=Editor\nName[de]=Bearbeiter\nIcon=org.example.Editor\n" + exec);
  write("data/applications/org.example.Pathed.desktop",
        "[Desktop Entry]\nName=Pathed\nIcon=/usr/share/pixmaps/pathed.png\n" + exec);
  write("data/applications/org.example.Odd.desktop",
        "[Desktop Entry]\nName=Odd\nIcon=icons/odd.png\n" + exec);
  write("data/applications/org.example.Other.desktop",
        "[Desktop Entry]\nName=Other\nExec=/usr/bin/true\n");
  write("data/applications/org.example.Nameless.desktop", "[Desktop Entry]\n" + exec);
  const std::vector<std::filesystem::path> dirs = {path("data")};
  // desktopPresentation compares resolved paths, so the expected program must be resolved too in
  // case the temporary folder is reached through a link.
  const std::string runs = std::filesystem::canonical(program).string();
  struct Row {
    const char* id;
    const char* locale;
    std::optional<AppPresentation> expected;
  };
  // "Odd" keeps its name but loses an icon that has a slash without being absolute. "editor" has
  // no entry file, like an app added as a plain program.
  const Row rows[] = {
      {"org.example.Editor", "", AppPresentation{"Editor", "org.example.Editor"}},
      {"org.example.Editor", "de_DE", AppPresentation{"Bearbeiter", "org.example.Editor"}},
      {"org.example.Pathed", "", AppPresentation{"Pathed", "/usr/share/pixmaps/pathed.png"}},
      {"org.example.Odd", "", AppPresentation{"Odd", ""}},
      {"org.example.Other", "", std::nullopt},
      {"org.example.Nameless", "", std::nullopt},
      {"editor", "", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(desktopPresentation(SplitTunnelApp{r.id, "pkg", runs}, dirs, r.locale), r.expected)
        << r.id << " " << r.locale;
  }
}

}  // namespace
}  // namespace veskar
