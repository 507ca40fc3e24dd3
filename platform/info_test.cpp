/*
 * Checks that values built into the program can be read by name, and that a JSON file adds values
 * only when its owner, mode and list of keys allow it. Loaded values are read back through free
 * functions, so they outlive the load call, and the tests use different key names to stay apart.
 * The checks that change owners or need files of root run only as root; what can be checked as
 * another user comes before the skip.
 */
#include "platform/info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace veskar::info {
namespace {

TEST(Info, BuildTimeValuesAndRootOwnedOverrides) {
  EXPECT_EQ(value("VESKARAppGroup"), Value("com.veskar.mac.shared"));
  EXPECT_FALSE(value("VESKARKeychainGroup"));

  if (::geteuid() != 0) GTEST_SKIP() << "override files must be root-owned; not root here";

  testing::TempDir dir;
  // The braces around the stream below close it at once, so the text is written out before
  // load_file opens the file.
  auto file = dir / "info.json";
  { std::ofstream(file) << R"({"VESKARTestKey":"from-file"})"; }
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(load_file(file));  // writable by others: refused
  EXPECT_FALSE(value("VESKARTestKey"));
  ::chmod(file.c_str(), 0644);
  // The content is the same as in the refused load, so the mode alone makes the difference.
  EXPECT_TRUE(load_file(file));
  EXPECT_EQ(value("VESKARTestKey"), Value("from-file"));
  EXPECT_FALSE(load_file(dir / "absent.json"));
}

TEST(Info, OnlyTheGivenKeysOfAFileAndOnlyARootFileForRoot) {
  testing::TempDir dir;
  auto file = dir / "veskar.json";
  { std::ofstream(file) << R"({"VESKARTestTaken":"yes","CFBundleVersion":"999"})"; }
  // Taken before the load, so the later comparison shows that the file's "999" did not replace it.
  const std::string build = string_value("CFBundleVersion").value_or("");
  FileLoad load = load_file(file, {"VESKARTestTaken"}, FileOwner::anyone);
  EXPECT_TRUE(load.loaded);
  EXPECT_EQ(load.ignored, std::vector<std::string>{"CFBundleVersion"});
  EXPECT_EQ(string_value("VESKARTestTaken"), "yes");
  EXPECT_EQ(string_value("CFBundleVersion").value_or(""), build);
  EXPECT_FALSE(load_file(dir / "absent.json", {}, FileOwner::anyone).loaded);
  // An absent file is not loaded but is no problem either, unlike a refused one, which must report
  // a problem.
  EXPECT_TRUE(load_file(dir / "absent.json", {}, FileOwner::anyone).problem.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";

  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool link;
    bool loaded;
  } cases[] = {
      {"root's, 0644", 0, 0644, false, true},
      {"writable by the group", 0, 0664, false, false},
      {"writable by others", 0, 0646, false, false},
      {"another owner's", 65534, 0644, false, false},
      {"a link to root's file", 0, 0644, true, false},
  };
  for (const auto& c : cases) {
    // Stop on failure: with the previous case's owner still set, the row would test something
    // else.
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    ::chmod(file.c_str(), c.mode);
    std::filesystem::path path = file;
    if (c.link) {
      // One row only may set link, since create_symlink throws when link.json already exists.
      path = dir / "link.json";
      std::filesystem::create_symlink(file, path);
    }
    load = load_file(path, {"VESKARTestTaken"}, FileOwner::root);
    EXPECT_EQ(load.loaded, c.loaded) << c.name;
    EXPECT_EQ(load.problem.empty(), c.loaded) << c.name;
    // The same path loads under FileOwner::anyone, so each refusal above comes from the root rule
    // and not from the content.
    EXPECT_EQ(load_file(path, {"VESKARTestTaken"}, FileOwner::anyone).loaded, true) << c.name;
  }
}

#ifdef VESKAR_INFO_TEST_BUILD
// A build made with the CMake values set (see platform/CMakeLists.txt) carries them.
TEST(InfoBuild, CacheValuesBecomeInformationValues) {
  EXPECT_EQ(string_value("VESKARAPIBaseURL"), "https://accounts.example.net/");
  EXPECT_EQ(string_value("VESKARDirectoryPublicKey"), "a2V5");
  EXPECT_EQ(string_value("VESKARUpdateMirrorFeedURL"), "https://mirror.example.net/feed.json");
  EXPECT_EQ(string_value("VESKARDiagnostics"), "YES");
  EXPECT_EQ(string_value("VESKARStoreReceipt"), "/opt/veskar/sandboxReceipt");
  EXPECT_EQ(string_value("VESKARAppGroup"), "com.veskar.mac.shared");
}
#endif

TEST(Info, StringValueIsOnlyAStringOne) {
  set_values({{"VESKARTestText", Value("text")}, {"VESKARTestFlag", Value(true)}});
  EXPECT_EQ(string_value("VESKARTestText"), "text");
  // A value that is present but boolean reads as nullopt, the same as an absent key; it is not
  // turned into text.
  EXPECT_EQ(string_value("VESKARTestFlag"), std::nullopt);
  EXPECT_EQ(string_value("VESKARTestAbsent"), std::nullopt);
}

}  // namespace
}  // namespace veskar::info
