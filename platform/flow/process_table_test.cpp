// The /proc reader over fixture trees: start times, program images and socket holders.
#include "platform/flow/process_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/temp_dir.h"

namespace veskar::flow {
namespace {

using testing::ProcFixture;

// Runs the reader over small fixture trees, where the test picks pids, start times and
// descriptors, and once over the live /proc. The stat parser is fed plain strings, while the image
// and socket tests write process folders first and then query a table rooted there. The socket
// test keeps one table through all its steps, so what earlier lookups remembered is part of what
// later ones check.
TEST(ProcessTable, StartTimeIsFieldTwentyTwoAfterTheCommandName) {
  // Holds fields 3 to 21, nineteen words, so whatever a row appends next is field 22; the third
  // row appends nothing and must give none.
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 ";
  const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
      {"42 (bash)" + tail + "98765 1000 200", 98765},
      {"42 (a) b (c d)" + tail + "123 1000 200", 123},
      {"42 (bash)" + tail, std::nullopt},
      {"42 (bash)" + tail + "12x 1000", std::nullopt},
      {"no parenthesis", std::nullopt},
  };
  for (const auto& [line, expected] : rows) EXPECT_EQ(start_time_of_stat(line), expected) << line;
}

TEST(ProcessTable, OwnerNamesTheImageTheProcessRuns) {
  veskar::testing::TempDir dir;
  ProcFixture proc(dir / "proc");
  const auto exe = dir / "tool";
  std::ofstream(exe) << "x";
  proc.add(310, 5550, exe);
  ProcessTable table(proc.dir());

  auto owner = table.owner(310);
  ASSERT_TRUE(owner);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(*owner, (FlowOwner{310, 5550, static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino), exe.string()}));
  // No folder exists for 311, so its stat file cannot be read.
  EXPECT_FALSE(table.owner(311));
  EXPECT_EQ(table.cgroup(310), "/user.slice/user-1000.slice/session-2.scope");
}

TEST(ProcessTable, FindsSocketHoldersAsSocketsComeGoAndMove) {
  veskar::testing::TempDir dir;
  ProcFixture proc(dir / "proc");
  const auto exe = dir / "tool";
  std::ofstream(exe) << "x";
  proc.add(20, 1, exe, "0::/", {7001, 7002});
  proc.add(21, 1, exe, "0::/", {7003});
  ProcessTable table(proc.dir());
  // The fixture folders belong to the test's own uid; another uid only changes the search order.
  const uid_t other_uid = ::geteuid() + 1;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint64_t inode;
    std::optional<uid_t> uid;
    std::optional<pid_t> expected;
  };
  // The rows depend on their order. The first lookup reads 21 before it reaches 20, so 7003 is
  // already in the map when the second row asks for it.
  const Step steps[] = {
      {"first lookup", [] {}, 7002, std::nullopt, 20},
      {"other process", [] {}, 7003, other_uid, 21},
      {"unknown socket", [] {}, 7004, std::nullopt, std::nullopt},
      {"new socket of a recent holder",
       [&] {
         // 21 gave the latest answer and leads the recent holders, so its new descriptor is found
         // without listing the folder.
         proc.add(21, 1, exe, "0::/", {7003, 7005});
       },
       7005, std::nullopt, 21},
      // Process 20 ended and a new one holds 7002: the remembered holder is checked, not trusted.
      {"socket moved",
       [&] {
         std::filesystem::remove_all(proc.dir() / "20");
         // No folder has the uid asked for, so 22 is put off and found only in the second pass.
         proc.add(22, 9, exe, "0::/", {7002});
       },
       7002, other_uid, 22},
      // A socket inherited across forks: the search goes newest first, whatever order the
      // folder lists.
      {"shared socket",
       [&] {
         // The pids are created out of order, so 49 can come first only through the sort.
         for (pid_t pid : {47, 41, 49, 40, 45, 43, 48, 42, 46, 44})
           proc.add(pid, 1, exe, "0::/", {7006});
       },
       7006, std::nullopt, 49},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(table.pid_of_socket(step.inode, step.uid), step.expected) << step.what;
  }
}

TEST(ProcessTable, ReadsTheRealProcTree) {
  ProcessTable table;
  auto self = table.owner(::getpid());
  ASSERT_TRUE(self);
  // readlink adds no terminator; reading one byte less than the zeroed buffer leaves one in place.
  char path[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
  EXPECT_EQ(self->exe_path, path);
  EXPECT_GT(self->start_time, 0u);
}

}  // namespace
}  // namespace veskar::flow
