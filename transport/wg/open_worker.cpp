// The WireGuard open threads: chunks queued under one lock, opened outside it.
#include "transport/wg/open_worker.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace veskar::wg {

// Moves a fixed pool of chunks in a circle: take() lends one from free_, submit() queues it in
// order_, a worker or a helping front() opens it, and release() wipes it and returns it to free_.
// Claiming an entry under mutex_ gives one thread the sole right to open that chunk, so decryption
// runs unlocked. Entries may finish in any order, but front() looks only at the head of order_,
// which keeps packets in sequence.
OpenWorker::OpenWorker(std::function<void()> ready, std::size_t threads,
                       std::function<void(const Chunk&)> before_open)
    : ready_(std::move(ready)), before_open_(std::move(before_open)) {
  for (auto& chunk : chunks_) {
    chunk = std::make_unique<Chunk>();
    free_.push_back(chunk.get());
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "veskar-wg-open");
      run();
    });
  }
}

OpenWorker::~OpenWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Entries still queued hold key copies; with all workers joined, no lock is needed.
  for (const Entry& entry : order_) wipe(*entry.chunk);
}

OpenWorker::Chunk* OpenWorker::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return nullptr;
  Chunk* chunk = free_.front();
  free_.pop_front();
  return chunk;
}

void OpenWorker::submit(Chunk* chunk) {
  {
    std::lock_guard lock(mutex_);
    // Also true for a count of 0.
    if (std::none_of(chunk->prepared.begin(), chunk->prepared.begin() + chunk->count,
                     [](bool p) { return p; })) {
      // Nothing to open: handed back at once, unless chunks before it are still out (their
      // packets must come first).
      if (order_.empty()) {
        wipe(*chunk);
        free_.push_back(chunk);
        return;
      }
      // Marked claimed and opened, and left out of unclaimed_, so no worker picks it up.
      order_.push_back({chunk, true, true});
      return;
    }
    order_.push_back({chunk});
    ++unclaimed_;
  }
  work_.notify_one();
}

OpenWorker::Chunk* OpenWorker::front(bool help) {
  std::unique_lock lock(mutex_);
  if (order_.empty()) return nullptr;
  Entry& entry = order_.front();
  if (entry.opened) return entry.chunk;
  if (help && !entry.claimed) {
    entry.claimed = true;
    --unclaimed_;
    Chunk* chunk = entry.chunk;
    lock.unlock();
    open(*chunk);
    lock.lock();
    order_.front().opened = true;  // only release() takes entries off the front
    return chunk;
  }
  // Set under the lock that showed the chunk unopened, so a worker finishing right after sees the
  // request.
  ready_wanted_ = true;
  return nullptr;
}

void OpenWorker::release(Chunk* chunk) {
  // Runs unlocked: until the chunk is in free_, no other thread can take it.
  wipe(*chunk);
  std::lock_guard lock(mutex_);
  if (!order_.empty() && order_.front().chunk == chunk) order_.pop_front();
  free_.push_back(chunk);
}

std::size_t OpenWorker::in_flight() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

void OpenWorker::open(Chunk& chunk) {
  if (before_open_) before_open_(chunk);
  for (std::size_t i = 0; i < chunk.count; ++i) {
    // Chunks are reused, so a skipped slot must not keep an earlier result.
    chunk.opened[i].reset();
    if (!chunk.prepared[i]) continue;
    // In place: the plaintext lands where the ciphertext began.
    const std::span<std::uint8_t> into(chunk.bytes[i].data() + kDataHeaderSize,
                                       chunk.views[i].encrypted.size());
    chunk.opened[i] = Session::open_prepared(chunk.views[i], into, chunk.pending[i]);
  }
}

void OpenWorker::wipe(Chunk& chunk) {
  for (std::size_t i = 0; i < chunk.count; ++i) {
    if (chunk.prepared[i]) chunk.pending[i].key.wipe();
    chunk.prepared[i] = false;
  }
  // Cleared last, because the loop above needs count to reach each key.
  chunk.count = 0;
  chunk.next = 0;
}

void OpenWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;  // what is left is wiped, not opened
    if (unclaimed_ == 0) {
      work_.wait(lock);
      continue;
    }
    // The oldest first: the taker waits for it.
    auto entry =
        std::find_if(order_.begin(), order_.end(), [](const Entry& e) { return !e.claimed; });
    entry->claimed = true;
    --unclaimed_;
    Chunk* chunk = entry->chunk;
    lock.unlock();
    open(*chunk);
    lock.lock();
    // Searched again by pointer, since order_ may have changed while unlocked.
    for (Entry& e : order_) {
      if (e.chunk == chunk) e.opened = true;
    }
    // If the second chunk finishes before the first, the request stays pending until the first is
    // done.
    if (ready_wanted_ && order_.front().opened) {
      ready_wanted_ = false;
      // Unlocked so that the callback can call front() without deadlock.
      lock.unlock();
      if (ready_) ready_();
      lock.lock();
    }
  }
}

}  // namespace veskar::wg
