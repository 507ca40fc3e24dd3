// Clearing the history as the application's user while the service's user owns the usage file:
// two real accounts sharing the container's group, each in its own process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/usage/usage_history_model.h"
#include "platform/container.h"
#include "platform/testing/child_process.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using testing::ChildProcess;
using testing::SystemAccounts;

// Runs three child processes in turn over one usage file: the service's account writes a day and a
// mark, the application's account clears the history through the model, and the service's account
// then reads the file and adds to it. The parent prepares accounts and folders and checks the exit
// statuses, where 10 means the account switch failed. The order matters, as each later child
// depends on what the one before it left.
TEST(UsageHistorySharedFile, TheApplicationsUserClearsWhatTheServiceWrote) {
  if (!SystemAccounts::available()) GTEST_SKIP() << "needs root and useradd to create test users";
  SystemAccounts accounts;
  ASSERT_TRUE(accounts.group(container::kGroupName));
  std::string suffix = std::to_string(::getpid() % 100000);
  std::string service = "vus" + suffix, user = "vuu" + suffix;
  ASSERT_TRUE(accounts.user(service, container::kGroupName));
  ASSERT_TRUE(accounts.user(user, container::kGroupName));

  testing::TempDir dir;
  // Other accounts need search permission on the folders above the container to reach it, hence
  // 0755 here and on "group" below.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  container::set_root(dir.path() / "group");
  ASSERT_TRUE(container::create(VESKARShared::appGroup()));
  const auto path = dir.path() / "group" / VESKARShared::appGroup();
  ASSERT_EQ(::chmod((dir.path() / "group").c_str(), 0755), 0);
  container::set_root({});

  const Calendar utc = Calendar::utc();
  const Date now = *utc.startOfDay(CivilDay{2024, 5, 10}) + 3600;
  const UsageLedger::Mark mark{"session-7", 10, 20, now};

  ChildProcess writer([&] {
    if (!SystemAccounts::become(service)) return 10;
    UsageHistoryStore store(path);
    store.update([&](UsageLedger& l) { l = UsageLedger({{"2024-05-10", 10, 20}}, mark); });
    return store.read().days.size() == 1 ? 0 : 11;
  });
  ASSERT_EQ(writer.wait(), 0);

  ChildProcess application([&] {
    if (!SystemAccounts::become(user)) return 10;
    UsageHistoryStore store(path);
    FixedClock clock(now);
    UsageHistoryModel model(&store, clock, utc);
    model.refresh();
    // Traffic must be seen before clearing; otherwise a file this account could not read might
    // pass for a cleared one.
    if (!model.hasTraffic()) return 11;
    model.clearHistory();
    return model.hasTraffic() ? 12 : 0;
  });
  ASSERT_EQ(application.wait(), 0);

  // The service still finds its mark and goes on recording over the cleared file.
  ChildProcess after([&] {
    if (!SystemAccounts::become(service)) return 10;
    UsageHistoryStore store(path);
    UsageLedger seen = store.read();
    // Clearing removes the days but has to leave the mark exactly as written.
    if (!seen.days.empty() || seen.mark != mark) return 11;
    // The old 10 and 20 must not come back: the day reads 1 and 2, not 11 and 22.
    store.update([&](UsageLedger& l) { l.add("2024-05-10", 1, 2); });
    return store.read().days == std::vector<UsageLedger::Day>{{"2024-05-10", 1, 2}} ? 0 : 12;
  });
  EXPECT_EQ(after.wait(), 0);
}

}  // namespace
}  // namespace veskar
