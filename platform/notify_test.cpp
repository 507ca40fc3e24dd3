#include "platform/notify.h"

#include <gtest/gtest.h>

#include <atomic>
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
  SerialExecutor executor;
  int calls = 0;
  bool on_executor = true;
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
  ASSERT_TRUE(observer.active());

  ChildProcess poster(
      [&] { return post(dir.path(), "com.veskar.mac.shared.state-changed") ? 0 : 1; });
  ASSERT_EQ(poster.wait(), 0);
  ASSERT_TRUE(rec.executor.wait_until([&] { return rec.calls >= 1; }));
  EXPECT_TRUE(rec.executor.locked([&] { return rec.on_executor; }));
}

TEST(Notify, OnlyObserversOfTheNameAreCalled) {
  TempDir dir;
  Recorder a, b;
  Observer first(dir.path(), "name.a", a.executor.executor(), a.handler());
  Observer second(dir.path(), "name b/with odd chars", b.executor.executor(), b.handler());
  ASSERT_TRUE(post(dir.path(), "name b/with odd chars"));
  ASSERT_TRUE(b.executor.wait_until([&] { return b.calls == 1; }));
  ASSERT_TRUE(post(dir.path(), "name.a"));
  ASSERT_TRUE(a.executor.wait_until([&] { return a.calls == 1; }));
  EXPECT_EQ(b.executor.locked([&] { return b.calls; }), 1);
}

TEST(Notify, ReleasedObserverGetsNothingMore) {
  TempDir dir;
  Recorder released, sentinel;
  auto observer =
      std::make_unique<Observer>(dir.path(), "n", released.executor.executor(), released.handler());
  ASSERT_TRUE(post(dir.path(), "n"));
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
  EXPECT_FALSE(observer.active());
  EXPECT_EQ(stamp_name(""), "notify.x");
}

}  // namespace
}  // namespace veskar::notify
