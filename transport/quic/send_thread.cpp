// Runs handed to the sending thread in batches: a wake only when it sleeps, and no allocation once
// the two batch buffers have grown.
#include "transport/quic/send_thread.h"

#include <utility>

#include "transport/quic/udp_batch.h"

namespace veskar::quic {

SendThread::SendThread(int fd) : fd_(fd), thread_([this] { run(); }) {}

SendThread::~SendThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

bool SendThread::send(const Endpoint& to, std::span<const std::uint8_t> bytes,
                      std::size_t segment) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queued_.bytes.size() + bytes.size() > kMaxQueued) return false;
    queued_.bytes.insert(queued_.bytes.end(), bytes.begin(), bytes.end());
    queued_.runs.push_back({to, bytes.size(), segment});
    wake = std::exchange(waiting_, false);
  }
  if (wake) ready_.notify_one();
  return true;
}

void SendThread::run() {
  Batch batch;
  for (;;) {
    bool last;
    {
      std::unique_lock lock(mutex_);
      batch.bytes.clear();
      batch.runs.clear();
      while (queued_.runs.empty() && !stopping_) {
        waiting_ = true;
        ready_.wait(lock);
      }
      std::swap(batch, queued_);
      last = stopping_;
    }
    std::size_t offset = 0;
    for (const Run& run : batch.runs) {
      send_segments(fd_, &run.to, {batch.bytes.data() + offset, run.length}, run.segment,
                    segmentation_);
      offset += run.length;
    }
    if (last) return;
  }
}

}  // namespace veskar::quic
