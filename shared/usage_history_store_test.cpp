/*
 * Exercises the store against real files in a temporary directory: recovery from a damaged file,
 * clearing, file modes, a missing directory and two processes writing at once. Results are checked
 * by reading the file back through the store, so each check covers the locking, loading and saving
 * together. Readings are given as SessionUsage values whose second number is the received bytes.
 */
#include "shared/usage_history_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::ChildProcess;
using testing::TempDir;

const Calendar kUtc = Calendar::utc();

TEST(UsageHistoryStore, DamagedFileReadsEmptyAndClearKeepsTheMark) {
  TempDir dir;
  UsageHistoryStore store(dir.path());
  { std::ofstream(store.url()) << "{not json"; }
  EXPECT_EQ(store.read(), UsageLedger{});

  Date start = *kUtc.startOfDay(CivilDay{2024, 5, 10});
  store.update([&](UsageLedger& l) { l.record({0, 100, 0, 0}, "s", start, start + 60, kUtc); });
  store.clear();
  auto cleared = store.read();
  EXPECT_TRUE(cleared.days.empty());
  ASSERT_TRUE(cleared.mark);
  // The mark of 100 bytes outlived clear(), so a reading of 150 adds 50 to the emptied ledger;
  // without the mark the whole 150 would be counted again.
  int result = store.update([&](UsageLedger& l) {
    l.record({0, 150, 0, 0}, "s", start, start + 120, kUtc);
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(store.read().days, (std::vector<UsageLedger::Day>{{"2024-05-10", 50, 0}}));

  struct stat st {};
  ASSERT_EQ(::stat(store.lockURL().c_str(), &st), 0);
  // Under a common umask of 022 a plain create would end up as 0640, so this also shows that the
  // group's write bit is really set.
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // both programs' users can lock it
  ASSERT_EQ(::stat(store.url().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(UsageHistoryStore, TwoProcessesRecordingAtOnceLoseNoUpdate) {
  TempDir dir;
  constexpr int kRounds = 60;
  Date start = *kUtc.startOfDay(CivilDay{2024, 5, 10});
  auto work = [&](const std::string& session) {
    // Each process builds its own store, so their mutexes are unrelated and only the file lock
    // keeps one load and save from overlapping the other's.
    UsageHistoryStore store(dir.path());
    for (int i = 1; i <= kRounds; ++i) {
      store.update([&](UsageLedger& l) {
        // Each process reads its own session: the other's readings replace the mark, so every
        // reading adds its full counters (1 byte).
        l.record({0, 1, 0, 0}, session + std::to_string(i), start, start + 10, kUtc);
      });
    }
    return 0;
  };
  ChildProcess child([&] { return work("child"); });
  work("parent");
  ASSERT_EQ(child.wait(), 0);
  auto ledger = UsageHistoryStore(dir.path()).read();
  ASSERT_EQ(ledger.days.size(), 1u);
  // Both processes add 60 readings of one byte to the same day, so anything below 120 means an
  // update was overwritten.
  EXPECT_EQ(ledger.days[0].rxBytes, 2u * kRounds);
}

TEST(UsageHistoryStore, MissingDirectoryGivesEmptyLedgers) {
  TempDir dir;
  UsageHistoryStore store(dir / "absent");
  // The body still runs on an empty ledger and its result comes back, although there is nowhere to
  // save.
  EXPECT_EQ(store.update([](UsageLedger& l) { return l.days.size(); }), 0u);
  EXPECT_EQ(store.read(), UsageLedger{});
}

}  // namespace
}  // namespace veskar
