// The sheet's folder on a real file system: modes, ownership, planted links and leftovers.
#include "app/recovery/recovery_sheet_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace veskar::recovery_sheet {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symlink reports its own mode and not its target's. The 07777 mask keeps the
// setuid, setgid and sticky bits, so a match with 0700 also shows that those are clear. A path
// that can't be read gives 0, which equals none of the modes expected below.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted to compare equal to a literal
// list. Every entry counts, links and stray files included.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own runtime and temporary directories through an explicit Places, so the
// process's environment is not consulted. Only the two outer directories are made here; the
// per-user folder is left for writeFile or the test to create.
class RecoverySheetFiles : public ::testing::Test {
 protected:
  RecoverySheetFiles() {
    fs::create_directory(runtime_ / "run");
    fs::create_directory(temp_ / "tmp");
    places_ = {runtime_ / "run", temp_ / "tmp"};
  }
  // Dereferences runtimeDir, so it must not be called once a test has reset that to try the
  // temporary fallback.
  fs::path folder() const { return *places_.runtimeDir / kRuntimeFolderName / kFolderName; }

  testing::TempDir runtime_;
  testing::TempDir temp_;
  Places places_;
};

TEST_F(RecoverySheetFiles, WritesOnePrivateFileInAPrivateFolder) {
  const std::optional<fs::path> first = writeFile(places_, "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, folder() / "VESKAR recovery sheet.pdf");
  EXPECT_EQ(contentOf(*first), "first");
  EXPECT_EQ(modeOf(folder().parent_path()), 0700u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(*first), 0600u);

  // A second write starts from a fresh folder: one file, the new content.
  std::ofstream(folder() / "stray") << "x";
  const std::optional<fs::path> second = writeFile(places_, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(contentOf(*second), "second");
  // The stray file is gone because writeFile runs removeFiles first, which deletes the whole sheet
  // folder and not just the PDF.
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"VESKAR recovery sheet.pdf"});

  removeFiles(places_);
  EXPECT_FALSE(fs::exists(folder()));
  // With a runtime directory only kFolderName is removed; the per-user folder above it stays for
  // the next write.
  EXPECT_TRUE(fs::is_directory(folder().parent_path()));
  removeFiles(places_);  // nothing left: no error
}

TEST_F(RecoverySheetFiles, PlantedLinksAreNeverFollowed) {
  testing::TempDir elsewhere;
  std::ofstream(elsewhere / "keep") << "keep";

  // At the per-user folder: refused, nothing written through it, the link left alone.
  fs::create_directory_symlink(elsewhere.path(), *places_.runtimeDir / kRuntimeFolderName);
  // mkdirat reports EEXIST for the link, which privateFolder accepts, so the refusal has to come
  // from opening the name without following it.
  EXPECT_FALSE(writeFile(places_, "secret"));
  removeFiles(places_);
  EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_symlink(*places_.runtimeDir / kRuntimeFolderName));

  // At the sheet folder inside our own folder: the link itself goes, its target stays.
  fs::remove(*places_.runtimeDir / kRuntimeFolderName);
  fs::create_directory(*places_.runtimeDir / kRuntimeFolderName);
  ::chmod((*places_.runtimeDir / kRuntimeFolderName).c_str(), 0700);
  fs::create_directory_symlink(elsewhere.path(), folder());
  // The removal inside writeFile sees a link and not a directory, so it unlinks the entry. That
  // frees the name for a real folder made by mkdirat.
  const std::optional<fs::path> file = writeFile(places_, "secret");
  ASSERT_TRUE(file);
  EXPECT_FALSE(fs::is_symlink(folder()));
  EXPECT_EQ(contentOf(*file), "secret");
  EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"keep"});
}

TEST_F(RecoverySheetFiles, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const fs::path base = *places_.runtimeDir / kRuntimeFolderName;
  fs::create_directory(base);
  // Root could still change the mode of this folder and write into it, so only the owner check in
  // ours() can cause the refusal.
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(writeFile(places_, "secret"));
  EXPECT_FALSE(fs::exists(base / kFolderName));
}

TEST_F(RecoverySheetFiles, LeftoversAreRemovedAndAWiderModeIsTightened) {
  const fs::path base = *places_.runtimeDir / kRuntimeFolderName;
  fs::create_directories(folder());
  ::chmod(base.c_str(), 0755);
  std::ofstream(folder() / kFileName) << "from a crashed run";
  // Opening the base for removal already runs ours(), which brings 0755 down to 0700 before the
  // write below starts.
  removeFiles(places_);
  EXPECT_FALSE(fs::exists(folder()));
  ASSERT_TRUE(writeFile(places_, "new"));
  EXPECT_EQ(modeOf(base), 0700u);
}

TEST_F(RecoverySheetFiles, WithoutARuntimeDirectoryAPrivateTemporaryFolderServes) {
  places_.runtimeDir.reset();
  testing::TempDir elsewhere;
  // Someone else's link with our prefix, and an unrelated folder of ours: both stay.
  fs::create_directory_symlink(elsewhere.path(), places_.tempDir / "veskar-sheet-planted");
  fs::create_directory(places_.tempDir / "veskar-other");

  const std::optional<fs::path> file = writeFile(places_, "secret");
  ASSERT_TRUE(file);
  const fs::path folder = file->parent_path();
  EXPECT_EQ(folder.filename(), kFolderName);
  // The path is tempDir, then a mkdtemp folder, then kFolderName, then the file, so two steps up
  // from the sheet folder lead back to tempDir.
  EXPECT_EQ(folder.parent_path().parent_path(), places_.tempDir);
  EXPECT_TRUE(folder.parent_path().filename().string().starts_with(kTempFolderPrefix));
  EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(*file), 0600u);

  // The next start finds and removes it.
  removeFiles(places_);
  // Here the mkdtemp folder goes as a whole, unlike the per-user folder under a runtime directory.
  // The link has the prefix but is no directory, and the other folder lacks the prefix, so the
  // sweep skips both.
  EXPECT_EQ(namesIn(places_.tempDir),
            (std::vector<std::string>{"veskar-other", "veskar-sheet-planted"}));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

}  // namespace
}  // namespace veskar::recovery_sheet
