// The WireGuard send threads: batches queued under one lock, sealed and sent outside it.
#include "transport/wg/send_worker.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace veskar::wg {

namespace {
// How long one wait for a full socket lasts before the sender looks whether it must stop.
constexpr int kWritableWaitMs = 100;
}  // namespace

SendWorker::SendWorker(int fd, std::function<void()> room, std::size_t threads)
    : fd_(fd), room_(std::move(room)) {
  for (auto& batch : batches_) {
    batch = std::make_unique<Batch>();
    free_.push_back(batch.get());
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "veskar-wg-send");
      run();
    });
  }
}

SendWorker::~SendWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

SendWorker::Batch* SendWorker::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    room_wanted_ = true;
    return nullptr;
  }
  Batch* batch = free_.front();
  free_.pop_front();
  return batch;
}

void SendWorker::submit(Batch* batch) {
  {
    std::lock_guard lock(mutex_);
    if (batch->datagrams.count() == 0 || failed()) {
      seal(*batch);  // wipes the keys
      batch->datagrams.clear();
      free_.push_back(batch);
      return;
    }
    order_.push_back(batch);
    ++unclaimed_;
  }
  work_.notify_one();
}

void SendWorker::seal(Batch& batch) {
  auto& datagrams = batch.datagrams;
  const bool wanted = !failed();
  for (std::size_t i = 0; i < datagrams.count(); ++i) {
    if (!batch.later[i]) continue;
    if (wanted) Session::seal_framed(datagrams.datagram(i), batch.pending[i]);
    batch.pending[i].key.wipe();
  }
}

void SendWorker::send(Batch& batch) {
  auto& datagrams = batch.datagrams;
  for (;;) {
    const int error = datagrams.flush(
        fd_, batch.to_size > 0 ? reinterpret_cast<const sockaddr*>(&batch.to) : nullptr,
        batch.to_size);
    if (error == 0) return;
    if (error != EAGAIN) {
      failed_.store(true, std::memory_order_release);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // a full socket at the end: the rest is dropped
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, kWritableWaitMs);
  }
}

void SendWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sending comes first: the oldest batch, once sealed, frees the most room.
    if (!sending_ && !order_.empty() && order_.front()->sealed) {
      Batch* batch = order_.front();
      order_.pop_front();
      sending_ = true;
      lock.unlock();
      if (!failed()) send(*batch);
      batch->datagrams.clear();
      lock.lock();
      sending_ = false;
      batch->sealed = false;
      free_.push_back(batch);
      if (std::exchange(room_wanted_, false) && room_) {
        lock.unlock();
        room_();
        lock.lock();
      }
      continue;
    }
    if (unclaimed_ > 0) {
      Batch* batch = order_[order_.size() - unclaimed_--];
      lock.unlock();
      seal(*batch);
      lock.lock();
      batch->sealed = true;
      continue;
    }
    if (stopping_) return;
    work_.wait(lock);
  }
}

}  // namespace veskar::wg
