// Thread pools and the serial queues on them.
#include "platform/dispatch/serial_queue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "platform/dispatch/timer_heap.h"

namespace veskar::dispatch {

// Blocks a serial queue runs before it lets other queues of its pool have the thread.
constexpr int kDrainBatch = 64;

// Shared by the pool object and its threads. The mutex guards blocks, timers and stop, and is
// released while a block or timer runs.
struct ConcurrentPool::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;
  TimerHeap timers;
  bool stop = false;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!blocks.empty()) {
        Block block = std::move(blocks.front());
        blocks.pop_front();
        lock.unlock();
        block();
        lock.lock();
        continue;
      }
      // Tested after the block list, so a stopping pool first runs everything already queued, and
      // before the timers, so no thread goes to sleep on a deadline.
      if (stop) return;
      auto wake = timers.next_wake();
      if (wake && *wake <= Clock::now()) {
        auto due = timers.take_due(Clock::now());
        lock.unlock();
        // The lock must be off here: firing a serial queue's timer can post a drain to this same
        // pool, which takes this mutex.
        for (auto& fire : due) fire();
        lock.lock();
        continue;
      }
      if (wake) {
        // A wake-up proves nothing by itself; the loop looks at the blocks, stop and timers again,
        // which also covers spurious wake-ups and a newly added earlier deadline.
        cv.wait_until(lock, *wake);
      } else {
        cv.wait(lock);
      }
    }
  }
};

ConcurrentPool::ConcurrentPool(std::string label, std::size_t width)
    : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  if (width == 0) width = 1;
  for (std::size_t i = 0; i < width; ++i) {
    // Each thread keeps the state alive: one released from its own pool outlives the pool.
    state_->threads.emplace_back([state = state_] { state->run(); });
  }
}

ConcurrentPool::~ConcurrentPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->timers.clear();
  }
  state_->cv.notify_all();
  for (auto& thread : state_->threads) {
    // A pool released from one of its own blocks cannot join that thread; the thread ends by
    // itself once it returns, holding the state.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      continue;
    }
    thread.join();
  }
}

const std::string& ConcurrentPool::label() const {
  return state_->label;
}

void ConcurrentPool::async(Block block) {
  {
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
  }
  state_->cv.notify_one();
}

void ConcurrentPool::at(Time deadline, Duration leeway, Block fire) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;
    state_->timers.add(deadline, leeway, std::move(fire));
  }
  // Every worker may be waiting on an older, later deadline.
  state_->cv.notify_all();
}

namespace {
thread_local const SerialQueue::Core* t_current = nullptr;
}

// The part of a serial queue that posted work keeps alive. The flag scheduled is true from the
// posting of a drain until one finds the list empty, so at most one drain is posted or running,
// and that keeps blocks serial on a pool of many threads.
struct SerialQueue::Core : std::enable_shared_from_this<SerialQueue::Core> {
  std::string label;
  ConcurrentPool* pool = nullptr;
  std::mutex mutex;
  std::deque<Block> blocks;
  bool scheduled = false;
  bool closed = false;

  void async(Block block) {
    bool post = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      blocks.push_back(std::move(block));
      // Only the first block on an idle queue posts a drain; later ones are picked up by it.
      // Posting waits until this mutex is released, so the queue and pool locks are not nested.
      if (!scheduled) scheduled = post = true;
    }
    if (post) pool->async([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    const Core* previous = t_current;
    t_current = this;
    for (int i = 0; i < kDrainBatch; ++i) {
      Block block;
      {
        std::lock_guard lock(mutex);
        if (blocks.empty()) {
          // Cleared under the same lock as the empty test. Between two separate locks a new block
          // could see the flag still set, post nothing and be stranded.
          scheduled = false;
          t_current = previous;
          return;
        }
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      block();
    }
    t_current = previous;
    // The batch is used up, so the queue goes to the back of the pool's list with scheduled still
    // true. With 100 blocks waiting, one drain runs 64 and the next 36.
    pool->async([self = shared_from_this()] { self->drain(); });
  }
};

SerialQueue::SerialQueue(std::string label)
    : SerialQueue(label, std::make_shared<ConcurrentPool>(label, 1)) {}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<ConcurrentPool> target)
    : pool_(std::move(target)), core_(std::make_shared<Core>()) {
  core_->label = std::move(label);
  core_->pool = pool_.get();
}

SerialQueue::~SerialQueue() {
  // Waits for the blocks already queued. It is skipped on the queue's own thread, where sync would
  // abort; from then on closed makes the core drop new blocks.
  if (!is_current()) sync([] {});
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
  }
  core_.reset();
  pool_.reset();
}

const std::string& SerialQueue::label() const {
  return core_->label;
}

void SerialQueue::async(Block block) {
  core_->async(std::move(block));
}

void SerialQueue::at(Time deadline, Duration leeway, std::shared_ptr<WorkItem> item) {
  // A pending timer does not keep the queue's core alive, and does nothing once the core is gone.
  // Otherwise it passes the item to the core, so the item takes its turn among the queue's blocks.
  std::weak_ptr<Core> weak = core_;
  pool_->at(deadline, leeway, [weak, item = std::move(item)] {
    if (auto core = weak.lock()) core->async([item] { item->perform(); });
  });
}

void SerialQueue::sync(Block block) {
  if (is_current()) {
    std::fprintf(stderr, "dispatch: sync onto the current queue %s would deadlock\n",
                 core_->label.c_str());
    std::abort();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Capturing locals by reference works because this frame stays until done is set. Notifying with
  // the mutex held matters: the waiter cannot return and destroy cv before notify_all has finished
  // with it.
  core_->async([&] {
    block();
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate covers a block that finished before the wait began, when the notification has
  // already passed.
  cv.wait(lock, [&] { return done; });
}

bool SerialQueue::is_current() const {
  return t_current == core_.get();
}

}  // namespace veskar::dispatch
