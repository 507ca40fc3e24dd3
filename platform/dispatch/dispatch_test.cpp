// Queues and timers on the manual clock (order, cancellation, leeway, nested after, sync) and a
// smoke run of the real serial queue and pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_clock.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/timer_heap.h"
#include "platform/dispatch/timer_source.h"

namespace veskar::dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// "c" is queued while "a" runs, behind the waiting "b", so the order is abc and the count of 3
// includes the nested block.
TEST(ManualQueueTest, RunsBlocksInOrderQueuedIncludingThoseQueuedWhileRunning) {
  ManualClock clock;
  ManualQueue q("test", clock);
  std::string trace;
  q.async([&] {
    trace += "a";
    q.async([&] { trace += "c"; });
  });
  q.async([&] { trace += "b"; });
  EXPECT_EQ(trace, "");  // nothing runs until the test says so
  EXPECT_EQ(clock.run_until_idle(), 3u);
  EXPECT_EQ(trace, "abc");
}

TEST(ManualQueueTest, DelayedBlocksRunAtTheirDeadlinesInDeadlineOrder) {
  ManualClock clock;
  ManualQueue q("test", clock);
  std::vector<std::string> trace;
  auto start = clock.now();
  auto mark = [&](std::string what) {
    // The name is captured by copy because mark's parameter is gone by the time the block runs;
    // the clock, start and trace outlive it.
    return [&, what] {
      trace.push_back(what + "@" + std::to_string((clock.now() - start) / seconds(1)));
    };
  };
  // Queued latest first, so a queue that ignored deadlines would produce a different trace.
  q.after(seconds(900), mark("late"));
  q.after(seconds(60), mark("b"));
  q.after(seconds(60), mark("b2"));  // same deadline: order queued
  q.after(seconds(5), mark("a"));
  clock.advance(seconds(59));
  EXPECT_EQ(trace, (std::vector<std::string>{"a@5"}));
  clock.advance(seconds(1));
  EXPECT_EQ(trace, (std::vector<std::string>{"a@5", "b@60", "b2@60"}));
  // The clock goes from 60 to 960, yet "late" records 900, because advance stops at each deadline
  // and runs the queues there before moving on.
  clock.advance(seconds(900));
  EXPECT_EQ(trace.back(), "late@900");
  EXPECT_EQ((clock.now() - start) / seconds(1), 960);
}

TEST(ManualQueueTest, AfterFromInsideAWorkItemFiresWithinTheSameAdvance) {
  ManualClock clock;
  ManualQueue q("test", clock);
  auto start = clock.now();
  std::vector<long> at;
  q.after(seconds(1), [&] {
    at.push_back((clock.now() - start) / seconds(1));
    // This block runs with the clock standing at 1, so its deadline is 1 + 2 = 3, still inside the
    // 10 s being advanced.
    q.after(seconds(2), [&] { at.push_back((clock.now() - start) / seconds(1)); });
  });
  clock.advance(seconds(10));
  EXPECT_EQ(at, (std::vector<long>{1, 3}));
}

TEST(ManualQueueTest, CancelledWorkItemsNeverRunAndAnItemRunsOnce) {
  ManualClock clock;
  ManualQueue q("test", clock);
  int runs = 0;
  auto cancelled = q.after(seconds(1), [&] { runs += 100; });
  auto kept = WorkItem::make([&] { ++runs; });
  q.after(seconds(1), kept);
  // This run comes first, at time zero; when the timer performs the same item at 1 s, nothing
  // happens. The cancelled item adds 100, so running it by mistake could not pass for a second run
  // of the kept one.
  q.async(kept);  // queued twice, runs once
  cancelled->cancel();
  clock.advance(seconds(2));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(cancelled->cancelled());
}

TEST(ManualQueueTest, LeewayLetsATimerWaitForAnotherWakeUpInsideItsWindow) {
  // Without B, A fires at the end of its window; with B due at 12, A rides along at 12.
  for (bool withB : {false, true}) {
    SCOPED_TRACE(withB ? "with B" : "alone");
    ManualClock clock;
    ManualQueue q("test", clock);
    auto start = clock.now();
    std::vector<std::string> trace;
    // A's window is 10 to 15. Alone, the earliest window end is 15. B has no leeway, so its window
    // ends at 12, and A, already started, is taken in the same wake and runs first.
    q.after(
        seconds(10),
        [&] { trace.push_back("A@" + std::to_string((clock.now() - start) / seconds(1))); },
        seconds(5));
    if (withB) {
      q.after(seconds(12),
              [&] { trace.push_back("B@" + std::to_string((clock.now() - start) / seconds(1))); });
    }
    for (int i = 0; i < 20; ++i) clock.advance(seconds(1));
    if (withB) {
      EXPECT_EQ(trace, (std::vector<std::string>{"A@12", "B@12"}));
    } else {
      EXPECT_EQ(trace, (std::vector<std::string>{"A@15"}));
    }
  }
}

TEST(ManualQueueTest, SyncFromAnotherQueueRunsPendingWorkFirst) {
  ManualClock clock;
  ManualQueue a("a", clock);
  ManualQueue b("b", clock);
  std::string trace;
  b.async([&] { trace += "1"; });
  // Queue a was attached first, so run_until_idle picks it while b still holds its block. The "1"
  // therefore comes from sync draining b, not from b's own turn.
  a.async([&] {
    EXPECT_TRUE(a.is_current());
    b.sync([&] {
      EXPECT_TRUE(b.is_current());
      trace += "2";
    });
    trace += "3";
  });
  clock.run_until_idle();
  EXPECT_EQ(trace, "123");
}

TEST(ManualQueueTest, AClockMayGoWhileItsTimersHoldTheLastReferenceToAQueue) {
  auto clock = std::make_unique<ManualClock>();
  auto queue = std::make_shared<ManualQueue>("q", *clock);
  // The empty block matters only for its capture: after the reset below, the pending timer owns
  // the queue.
  queue->after(seconds(5), [queue] {});
  queue.reset();
  // The timer goes first, and with it the queue, which leaves the clock's list of queues.
  clock.reset();
}

TEST(DispatchDeathTest, SyncOntoTheCurrentQueueAborts) {
  // This style starts the test program afresh for the death test instead of carrying on in a
  // forked copy, which suits code that may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualClock clock;
        ManualQueue q("self", clock);
        q.async([&] { q.sync([] {}); });
        clock.run_until_idle();
      },
      "would deadlock");
}

TEST(TimerSourceTest, RepeatsSkipsMissedTicksAndStopsOnCancel) {
  ManualClock clock;
  ManualQueue q("timers", clock);
  auto start = clock.now();
  std::vector<long> ticks;
  TimerSource usage(q, [&] { ticks.push_back((clock.now() - start) / seconds(1)); });
  usage.schedule(seconds(60), seconds(60));
  clock.advance(seconds(180));
  // One advance covers all three periods, and the tick due exactly at the target of 180 is
  // included.
  EXPECT_EQ(ticks, (std::vector<long>{60, 120, 180}));
  usage.cancel();
  EXPECT_FALSE(usage.armed());
  clock.advance(seconds(600));
  EXPECT_EQ(ticks.size(), 3u);

  // Re-arming replaces the old schedule; a one-shot disarms after it fires.
  ticks.clear();
  usage.schedule(seconds(5));
  usage.schedule(seconds(7));
  clock.advance(seconds(30));
  // The clock stood at 180 + 600 = 780, so the 7 s schedule fires at 787. A tick at 785 would mean
  // the replaced 5 s schedule had survived.
  EXPECT_EQ(ticks, (std::vector<long>{787}));
  EXPECT_FALSE(usage.armed());
}

TEST(TimerSourceTest, HandlerMayCancelItsOwnTimerAndADestroyedTimerNeverFires) {
  ManualClock clock;
  ManualQueue q("timers", clock);
  int fired = 0;
  // Declared ahead of its handler, which reaches the timer through this variable; the variable is
  // filled before the clock moves, so it is set when the handler first runs.
  std::unique_ptr<TimerSource> timer;
  timer = std::make_unique<TimerSource>(q, [&] {
    if (++fired == 2) timer->cancel();
  });
  timer->schedule(seconds(1), seconds(1));
  clock.advance(seconds(10));
  // Ten ticks fit into the advance, so a count of 2 shows that cancelling from inside the handler
  // stops the repetition.
  EXPECT_EQ(fired, 2);

  int other = 0;
  auto doomed = std::make_unique<TimerSource>(q, [&] { ++other; });
  doomed->schedule(seconds(1));
  doomed.reset();
  clock.advance(seconds(5));
  EXPECT_EQ(other, 0);
}

TEST(TimerHeapTest, WakesAtTheEarliestEndOfAWindowAndTakesEverythingStarted) {
  TimerHeap heap;
  Time t0{};
  std::string fired;
  // The windows are a 10 to 20, b 12 to 13 and c 14 to 14. The earliest end is 13, not the
  // earliest start. At 12 both a and b have started but neither must fire yet; at 13 both are
  // taken, and c is left to set the next wake at 14.
  heap.add(t0 + seconds(10), seconds(10), [&] { fired += "a"; });
  heap.add(t0 + seconds(12), seconds(1), [&] { fired += "b"; });
  heap.add(t0 + seconds(14), seconds(0), [&] { fired += "c"; });
  ASSERT_TRUE(heap.next_wake());
  EXPECT_EQ(*heap.next_wake(), t0 + seconds(13));
  EXPECT_TRUE(heap.take_due(t0 + seconds(12)).empty());  // no window has closed yet
  for (auto& f : heap.take_due(t0 + seconds(13))) f();
  EXPECT_EQ(fired, "ab");
  EXPECT_EQ(*heap.next_wake(), t0 + seconds(14));
}

TEST(SerialQueueTest, RunsOneAtATimeInOrderOnItsThreadAndSyncsFromOutside) {
  SerialQueue q("com.veskar.test.serial");
  std::vector<int> seen;
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    q.async([&, i] {
      // fetch_add returns the earlier value, so anything but 0 means another block was in
      // progress. The plain vector and flag need no lock, because blocks of one queue do not
      // overlap and the test reads them after sync.
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  bool on_queue = false;
  // This block lines up behind the 200 others, so its completion also means that they have
  // finished.
  q.sync([&] { on_queue = q.is_current(); });
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(q.is_current());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueueTest, QueuesTargetingOnePoolStaySerialAndDeadlinesFire) {
  // Four queues share three threads, so a queue's blocks may move between threads and order must
  // come from the queue, not from a thread.
  auto pool = std::make_shared<ConcurrentPool>("com.veskar.test.relays", 3);
  std::vector<std::unique_ptr<SerialQueue>> queues;
  for (int i = 0; i < 4; ++i) {
    queues.push_back(std::make_unique<SerialQueue>("relay" + std::to_string(i), pool));
  }
  std::vector<std::vector<int>> seen(4);
  // A hundred blocks per queue is more than the drain batch of 64, so a queue can also have to
  // give up its thread and resume in order.
  for (int n = 0; n < 100; ++n) {
    for (int i = 0; i < 4; ++i) queues[i]->async([&, i, n] { seen[i].push_back(n); });
  }
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto item = queues[0]->after(milliseconds(20), [&] {
    std::lock_guard lock(m);
    fired = true;
    cv.notify_all();
  });
  auto cancelled = queues[1]->after(milliseconds(10), [&] { ADD_FAILURE() << "cancelled ran"; });
  cancelled->cancel();
  {
    // The ten seconds are only an upper limit; the wait ends as soon as the flag is set.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, seconds(10), [&] { return fired; }));
  }
  for (auto& q : queues) q->sync([] {});
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(seen[i].size(), 100u);
    for (int n = 0; n < 100; ++n) EXPECT_EQ(seen[i][n], n);
  }
  // The queues were declared before seen, m and cv, so at scope exit they would be destroyed after
  // them. Clearing here finishes the queues while everything their blocks refer to still exists.
  queues.clear();
}

}  // namespace
}  // namespace veskar::dispatch
