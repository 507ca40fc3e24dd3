// The history screen's model over a real usage file that another process writes, in a zone
// whose 2018-11-04 has no midnight; clearing from the application keeps the writer's mark.
#include "app/usage/usage_history_model.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::ChildProcess;

const Calendar kSaoPaulo("America/Sao_Paulo");

class UsageHistoryModelTest : public ::testing::Test {
 protected:
  // The writer: a separate process with its own store over the same directory.
  int writeFromAnotherProcess(UsageLedger ledger) {
    ChildProcess writer([&] {
      UsageHistoryStore theirs(dir_.path());
      theirs.update([&](UsageLedger& stored) { stored = ledger; });
      return 0;
    });
    return writer.wait();
  }

  testing::TempDir dir_;
  UsageHistoryStore store_{dir_.path()};
  // 2018-11-04 20:00 local; the day began at 01:00.
  FixedClock clock_{*kSaoPaulo.startOfDay(CivilDay{2018, 11, 4}) + 19 * 3600};
  UsageHistoryModel model_{&store_, clock_, kSaoPaulo};
};

TEST_F(UsageHistoryModelTest, ShowsTheDaysAnotherProcessWroteAndTheSelectedDay) {
  model_.refresh();
  EXPECT_FALSE(model_.hasTraffic());
  EXPECT_EQ(model_.headerTitle(), "Total");
  EXPECT_EQ(model_.headerAmount(), "0 bytes");

  const UsageLedger written({{"2018-10-31", 1000, 0},
                             {"2018-11-03", 2000, 1000},
                             {"2018-11-04", 5, 7},
                             {"2018-09-01", 9'000'000, 0}},
                            UsageLedger::Mark{"session-1", 3, 4, clock_.now()});
  ASSERT_EQ(writeFromAnotherProcess(written), 0);

  int changes = 0;
  QObject::connect(&model_, &UsageHistoryModel::changed, [&] { ++changes; });
  model_.refresh();
  EXPECT_EQ(changes, 1);
  model_.refresh();  // nothing new on disk: nothing to redraw
  EXPECT_EQ(changes, 1);

  EXPECT_TRUE(model_.hasTraffic());
  EXPECT_EQ(model_.today().value("total"), "12 bytes");
  EXPECT_EQ(model_.today().value("download"), "5 bytes");
  EXPECT_EQ(model_.today().value("accessibleValue"),
            "12 bytes in total, 5 bytes downloaded, 7 bytes uploaded");
  EXPECT_EQ(model_.month().value("total"), "3 KB");  // October's day is left out
  EXPECT_EQ(model_.bars().size(), 30);
  EXPECT_EQ(model_.headerTitle(), "Total");
  EXPECT_EQ(model_.headerAmount(), "4 KB");
  EXPECT_EQ(model_.axisMarks().size(), 4);

  model_.select(29);
  EXPECT_EQ(model_.selectedIndex(), 29);
  EXPECT_EQ(model_.headerTitle(), "Sunday, Nov 4");
  EXPECT_EQ(model_.headerAmount(), "12 bytes");
  EXPECT_EQ(model_.legendDownload(), "5 bytes");
  EXPECT_EQ(model_.legendUpload(), "7 bytes");

  // The next day the selection stays on its date, one bar further left.
  clock_.set(clock_.now() + 86400);
  model_.refresh();
  EXPECT_EQ(model_.selectedIndex(), 28);
  EXPECT_EQ(model_.today().value("total"), "0 bytes");
}

TEST_F(UsageHistoryModelTest, ClearingRemovesTheDaysForBothProgramsAndKeepsTheMark) {
  const UsageLedger::Mark mark{"session-1", 3, 4, clock_.now()};
  ASSERT_EQ(writeFromAnotherProcess(UsageLedger({{"2018-11-04", 5, 7}}, mark)), 0);
  model_.refresh();
  model_.select(29);
  ASSERT_TRUE(model_.hasTraffic());

  model_.clearHistory();
  EXPECT_FALSE(model_.hasTraffic());
  EXPECT_EQ(model_.selectedIndex(), -1);
  EXPECT_EQ(model_.headerTitle(), "Total");

  ChildProcess reader([&] {
    UsageHistoryStore theirs(dir_.path());
    UsageLedger seen = theirs.read();
    return seen.days.empty() && seen.mark == mark ? 0 : 1;
  });
  EXPECT_EQ(reader.wait(), 0);
}

TEST_F(UsageHistoryModelTest, DamagedFileShowsNoUsage) {
  { std::ofstream(store_.url()) << "{\"days\": [{\"day\": 5"; }
  model_.refresh();
  EXPECT_FALSE(model_.hasTraffic());
  EXPECT_EQ(model_.bars().size(), 30);
}

}  // namespace
}  // namespace veskar
