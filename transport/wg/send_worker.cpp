// The WireGuard send thread: batches queued under one lock, sealed and sent outside it.
#include "transport/wg/send_worker.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>

namespace veskar::wg {

namespace {
// How long one wait for a full socket lasts before the worker looks whether it must stop.
constexpr int kWritableWaitMs = 100;
}  // namespace

SendWorker::SendWorker(int fd, std::function<void()> room) : fd_(fd), room_(std::move(room)) {
  for (auto& batch : batches_) {
    batch = std::make_unique<Batch>();
    free_.push_back(batch.get());
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "veskar-wg-send");
    run();
  });
}

SendWorker::~SendWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_changed_.notify_one();
  thread_.join();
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
      batch->datagrams.clear();
      free_.push_back(batch);
      return;
    }
    queued_.push_back(batch);
  }
  queued_changed_.notify_one();
}

void SendWorker::send(Batch& batch) {
  auto& datagrams = batch.datagrams;
  for (std::size_t i = 0; i < datagrams.count(); ++i) {
    if (!batch.later[i]) continue;
    Session::seal_framed(datagrams.datagram(i), batch.pending[i]);
    batch.pending[i].key.wipe();
  }
  for (;;) {
    const int error = datagrams.flush(fd_);
    if (error == 0) return;
    if (error != EAGAIN) {
      failed_.store(true, std::memory_order_release);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;  // a full socket at the end: the rest is dropped
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, kWritableWaitMs);
  }
  datagrams.clear();
}

void SendWorker::run() {
  for (;;) {
    Batch* batch;
    {
      std::unique_lock lock(mutex_);
      queued_changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      batch = queued_.front();
      queued_.pop_front();
    }
    if (!failed()) send(*batch);
    batch->datagrams.clear();
    bool wake;
    {
      std::lock_guard lock(mutex_);
      free_.push_back(batch);
      wake = std::exchange(room_wanted_, false);
    }
    if (wake && room_) room_();
  }
}

}  // namespace veskar::wg
