/*
 * Checks settings suites against real files, with a fresh temporary directory for each test. The
 * first tests cover typed reads, damaged contents and a directory that does not exist. The next
 * two share one suite between a parent and a child process, where the child's lambda reports
 * success by returning 0 and values can pass between the two only through the file. The last one
 * moves the process-wide container root into its temporary directory, checks permission bits
 * there, and puts the default root back at the end.
 */
#include "platform/defaults.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/container.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::ChildProcess;
using testing::TempDir;

TEST(Defaults, TypedReadsAnswerOnlyForTheirType) {
  TempDir dir;
  auto suite = Defaults::in(dir.path(), "suite");
  ASSERT_TRUE(suite.usable());
  ASSERT_TRUE(suite.set("b", Value(true)));
  ASSERT_TRUE(suite.set("i", Value(5)));
  ASSERT_TRUE(suite.set("d", Value(2.5)));
  ASSERT_TRUE(suite.set("s", Value("1")));
  ASSERT_TRUE(suite.set("data", Value(Bytes{'h', 'i'})));

  EXPECT_TRUE(suite.boolean("b"));
  EXPECT_FALSE(suite.boolean("i"));  // a number is not a Boolean
  EXPECT_EQ(suite.integer("b"), 0);  // and a Boolean is not a number
  // An integer read of a stored double drops the fraction, so 2.5 gives 2. The string "1" below is
  // not parsed and gives 0.
  EXPECT_EQ(suite.integer("d"), 2);
  EXPECT_EQ(suite.number("i"), 5.0);
  EXPECT_EQ(suite.integer("s"), 0);
  EXPECT_EQ(suite.string("s"), "1");
  EXPECT_FALSE(suite.string("data"));  // data is never a string
  EXPECT_EQ(suite.data("data"), (Bytes{'h', 'i'}));
  EXPECT_FALSE(suite.data("s"));
  EXPECT_FALSE(suite.object("missing"));

  ASSERT_TRUE(suite.remove("b"));
  EXPECT_FALSE(suite.object("b"));
  ASSERT_TRUE(suite.remove("b"));  // removing a missing key is no failure
  // Five keys were stored and only "b" was removed, which leaves i, d, s and data.
  EXPECT_EQ(suite.all().size(), 4u);
}

TEST(Defaults, DamagedFileReadsEmptyAndIsReplacedByTheNextWrite) {
  TempDir dir;
  auto suite = Defaults::in(dir.path(), "suite");
  ASSERT_TRUE(suite.set("k", Value(1)));
  {
    // Writes behind the suite's back, without its lock or rename, to leave text that does not
    // parse. The next set then starts from an empty dictionary.
    FILE* f = std::fopen(suite.file().c_str(), "w");
    std::fputs("{broken", f);
    std::fclose(f);
  }
  EXPECT_FALSE(suite.object("k"));
  ASSERT_TRUE(suite.set("k", Value(2)));
  EXPECT_EQ(suite.integer("k"), 2);
}

TEST(Defaults, MissingDirectoryReadsEmptyAndRefusesWrites) {
  TempDir dir;
  auto suite = Defaults::in(dir / "absent", "suite");
  EXPECT_FALSE(suite.usable());
  EXPECT_FALSE(suite.set("k", Value(1)));
  EXPECT_FALSE(suite.boolean("k"));
}

TEST(Defaults, WriteInOneProcessIsSeenByTheNextReadInAnother) {
  TempDir dir;
  auto suite = Defaults::in(dir.path(), "suite");
  ChildProcess writer([&] { return suite.set("settings.relayId", Value("relay-7")) ? 0 : 1; });
  ASSERT_EQ(writer.wait(), 0);
  // The parent's suite was opened before the child wrote; it sees the value because each getter
  // reads the file again.
  EXPECT_EQ(suite.string("settings.relayId"), "relay-7");

  ASSERT_TRUE(suite.set("from.parent", Value(true)));
  ChildProcess reader([&] { return suite.boolean("from.parent") ? 0 : 1; });
  EXPECT_EQ(reader.wait(), 0);
}

TEST(Defaults, ConcurrentWritersInTwoProcessesLoseNoKey) {
  TempDir dir;
  auto suite = Defaults::in(dir.path(), "suite");
  constexpr int kKeys = 40;
  ChildProcess child([&] {
    for (int i = 0; i < kKeys; ++i) {
      if (!suite.set("child." + std::to_string(i), Value(i))) return 1;
    }
    return 0;
  });
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(suite.set("parent." + std::to_string(i), Value(i)));
  ASSERT_EQ(child.wait(), 0);
  auto all = suite.all();
  // Each process adds 40 distinct keys, so 80 must remain. A load and write interleaved with the
  // other process's would lose a key and lower the count.
  EXPECT_EQ(all.size(), 2u * kKeys);
  EXPECT_EQ(suite.integer("child.39"), 39);
}

TEST(Defaults, ContainerSuiteFilesAreGroupReadWrite) {
  TempDir dir;
  container::set_root(dir.path());
  auto group = container::create("com.example.group");
  ASSERT_TRUE(group);
  struct stat st {};
  ASSERT_EQ(::stat(group->path().c_str(), &st), 0);
  // The mask 07777 keeps the setgid bit in the comparison, which 0777 would hide.
  EXPECT_EQ(st.st_mode & 07777, container::kDirectoryMode);

  auto suite = Defaults::appGroup("com.example.group");
  ASSERT_TRUE(suite);
  ASSERT_TRUE(suite->set("k", Value(1)));
  ASSERT_EQ(::stat(suite->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, container::kFileMode);

  EXPECT_FALSE(Defaults::appGroup("com.example.other"));  // no such container
  EXPECT_FALSE(Defaults::appGroup("../escape"));
  container::set_root({});
}

}  // namespace
}  // namespace veskar
