/*
 * Checks SafeDir against real directories holding symlinks and under a restrictive umask. The
 * first test plants links to a file outside the opened directory and shows that reads and lock
 * opens refuse them, while an atomic write replaces the link. The second compares the resulting
 * modes with the requested ones.
 */
#include "platform/safe_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::TempDir;

using veskar::testing::read_text;

TEST(SafeDir, NothingFollowsASymlink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  {
    FILE* f = std::fopen((dir / "victim").c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  std::filesystem::create_symlink(dir / "victim", dir / "shared" / "file");
  std::filesystem::create_symlink(dir / "victim", dir / "shared" / "lock");
  std::filesystem::create_directory_symlink(dir / "shared", dir / "linked");

  auto d = SafeDir::open(dir / "shared");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->read("file"));
  EXPECT_FALSE(d->open_lock_file("lock", 0660));
  const std::uint8_t data[] = {'n', 'e', 'w'};
  // The rename acts on the directory entry, so the link goes away and its target keeps "keep".
  ASSERT_TRUE(d->write_atomic("file", data, 0660));  // replaces the link itself
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_EQ(read_text(dir / "shared" / "file"), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "shared" / "file"));
  EXPECT_FALSE(SafeDir::open(dir / "linked"));
  // The victim is a readable regular file, so it is the check for a plain name that refuses this.
  EXPECT_FALSE(d->read("../victim"));
}

TEST(SafeDir, ModesAreSetOnTheDescriptor) {
  TempDir dir;
  auto d = SafeDir::open(dir.path());
  ASSERT_TRUE(d);
  // Under 077 a mode of 0660 passed only to open would come out as 0600.
  mode_t old = ::umask(077);
  const std::uint8_t data[] = {'x'};
  bool wrote = d->write_atomic("f", data, 0660);
  auto lock = d->open_lock_file("l", 0660);
  ::umask(old);
  // The results are asserted only after the old umask is back, since a failed ASSERT returns at
  // once and would leave 077 for later tests.
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((dir / "l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
}  // namespace veskar
