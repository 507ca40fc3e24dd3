/*
 * Exercises posts and observers end to end in temporary directories, from another process as well
 * as from this one. A Recorder supplies an executor and a counting handler. A test that expects a
 * delivery first creates its observer, then posts, then waits on the executor until the count
 * moves. Counts are read back under the executor's lock, because the handler changes them on
 * another thread. The later tests cover the refusals, links planted in place of a stamp, and the
 * relay that stands in for an unwatchable directory.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/testing/child_process.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/temp_dir.h"

namespace veskar::notify {
namespace {

using veskar::testing::ChildProcess;
using veskar::testing::SerialExecutor;
using veskar::testing::TempDir;

// Counts deliveries and checks they arrive on the executor's thread.
struct Recorder {
  int calls = 0;
  bool on_executor = true;
  SerialExecutor executor;  // last, so it stops before what its blocks write goes away
  // The block captures `this`, so the Recorder must stay in place and outlive the observer; the
  // tests declare it first so that it is destroyed last.
  std::function<void()> handler() {
    return [this] {
      ++calls;
      if (std::this_thread::get_id() != executor.thread_id()) on_executor = false;
    };
  }
};

TEST(Notify, PostInAnotherProcessRunsTheObserverOnItsExecutor) {
  TempDir dir;
  Recorder rec;
  Observer observer(dir.path(), "com.veskar.mac.shared.state-changed", rec.executor.executor(),
                    rec.handler());
  // Checked before the child starts: a post made while nothing watches the directory would never
  // arrive, and the wait below would fail for the wrong reason.
  ASSERT_TRUE(observer.active());

  // The child can report only an exit status, so a successful post becomes 0 and a failed one 1.
  ChildProcess poster(
      [&] { return post(dir.path(), "com.veskar.mac.shared.state-changed") ? 0 : 1; });
  ASSERT_EQ(poster.wait(), 0);
  ASSERT_TRUE(rec.executor.wait_until([&] { return rec.calls >= 1; }));
  EXPECT_TRUE(rec.executor.locked([&] { return rec.on_executor; }));
}

TEST(Notify, OnlyObserversOfTheNameAreCalled) {
  TempDir dir;
  Recorder a, b;
  // Both observers watch the same directory, so only the name can separate their deliveries.
  Observer first(dir.path(), "name.a", a.executor.executor(), a.handler());
  // A slash cannot be part of a file name, so this delivery also shows that such a name still maps
  // to a usable stamp.
  Observer second(dir.path(), "name b/with odd chars", b.executor.executor(), b.handler());
  ASSERT_TRUE(post(dir.path(), "name b/with odd chars"));
  ASSERT_TRUE(b.executor.wait_until([&] { return b.calls == 1; }));
  ASSERT_TRUE(post(dir.path(), "name.a"));
  ASSERT_TRUE(a.executor.wait_until([&] { return a.calls == 1; }));
  // By now name.a has been posted and delivered; a count still at 1 shows that this second post
  // did not reach b.
  EXPECT_EQ(b.executor.locked([&] { return b.calls; }), 1);
}

TEST(Notify, ReleasedObserverGetsNothingMore) {
  TempDir dir;
  Recorder released, sentinel;
  auto observer =
      std::make_unique<Observer>(dir.path(), "n", released.executor.executor(), released.handler());
  ASSERT_TRUE(post(dir.path(), "n"));
  // Waits for the first delivery so that the count is settled at 1 before the release; otherwise a
  // block already queued could raise it later.
  ASSERT_TRUE(released.executor.wait_until([&] { return released.calls == 1; }));
  observer.reset();

  // The sentinel observes the same name: once it has seen the post, so would the released one.
  Observer watch(dir.path(), "n", sentinel.executor.executor(), sentinel.handler());
  ASSERT_TRUE(post(dir.path(), "n"));
  ASSERT_TRUE(sentinel.executor.wait_until([&] { return sentinel.calls >= 1; }));
  EXPECT_EQ(released.executor.locked([&] { return released.calls; }), 1);
}

TEST(Notify, PostToAMissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(post(dir / "absent", "n"));
  Recorder rec;
  Observer observer(dir / "absent", "n", rec.executor.executor(), rec.handler());
  // A directory that cannot be watched makes the observer inactive; the constructor still returns
  // normally.
  EXPECT_FALSE(observer.active());
  EXPECT_EQ(stamp_name(""), "notify.x");
}

// What a group member could plant under a stamp's name: a post replaces it and never writes
// through it.
TEST(Notify, APostNeverWritesThroughALinkPlantedUnderTheStampName) {
  TempDir dir;
  TempDir elsewhere;
  const std::string victim_bytes = "root:secret\n";
  auto victim = elsewhere / "victim";
  {
    FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(victim_bytes.c_str(), f);
    std::fclose(f);
  }
  // 0640 differs from the 0660 expected of a stamp, so a post that changed the mode through the
  // link would show up in the check below.
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  auto stamp = dir / stamp_name("n");
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    // The first round leaves a regular stamp here, and link() and symlink() fail when the name is
    // taken. In the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(stamp);
    if (hard) {
      ASSERT_EQ(::link(victim.c_str(), stamp.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), stamp.c_str()), 0);
    }
    Recorder rec;
    Observer observer(dir.path(), "n", rec.executor.executor(), rec.handler());
    ASSERT_TRUE(post(dir.path(), "n"));
    ASSERT_TRUE(rec.executor.wait_until([&] { return rec.calls >= 1; }));

    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // In the hard link round the count is 2 after link() and falls to 1 once the rename drops the
    // planted name. A symlink never raises it.
    EXPECT_EQ(st.st_nlink, 1u);  // the planted link was replaced, not written
    FILE* f = std::fopen(victim.c_str(), "r");
    char buf[64] = {};
    std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf), victim_bytes);
    // lstat looks at the name itself; stat would follow a surviving symlink and report the victim
    // as a regular file.
    ASSERT_EQ(::lstat(stamp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
}

TEST(Notify, ARelayCarriesPostsToObserversOfADirectoryThatCannotBeWatched) {
  TempDir dir;
  Recorder rec;
  Observer observer(dir / "absent", "com.veskar.mac.shared.state-changed", rec.executor.executor(),
                    rec.handler());
  ASSERT_FALSE(observer.active());
  std::vector<std::string> relayed;
  // The lambda refers to the local vector, so the relay has to be cleared before this test ends.
  set_relay([&](std::string_view name) {
    relayed.emplace_back(name);
    deliver(name);  // what the other side of the control socket does
  });
  // The directory does not exist, so this success can come only from the relay.
  EXPECT_TRUE(post(dir / "absent", "com.veskar.mac.shared.state-changed"));
  set_relay(nullptr);
  EXPECT_EQ(relayed, (std::vector<std::string>{"com.veskar.mac.shared.state-changed"}));
  ASSERT_TRUE(rec.executor.wait_until([&] { return rec.calls == 1; }));
  deliver("another.name");
  // With the relay cleared, neither path is left and the same post fails again.
  EXPECT_FALSE(post(dir / "absent", "com.veskar.mac.shared.state-changed"));
}

}  // namespace
}  // namespace veskar::notify
