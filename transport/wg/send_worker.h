// Seals and sends a WireGuard tunnel's datagrams on a thread of its own, batch by batch in the
// order they were handed over, so that the session's thread only frames packets: encryption and
// the send calls (which on a local path also carry the receiver's work) overlap with it. A full
// socket holds the worker back and, once every batch is in flight, the sender; a failed socket
// is reported and what follows it is dropped.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/udp_batch.h"
#include "transport/wg/session.h"

namespace veskar::wg {

class SendWorker {
 public:
  static constexpr std::size_t kBatches = 4;
  static constexpr std::size_t kSlots = net::UdpSendBatch::kSlots;

  // Datagrams on their way out; `later[i]` marks a data message still to be sealed with
  // `pending[i]`, the others go as they are.
  struct Batch {
    net::UdpSendBatch datagrams;
    std::array<bool, kSlots> later{};
    std::array<PendingSeal, kSlots> pending;
  };

  // `fd`: the connected socket, which outlives the worker. `room` runs on the worker's thread
  // when a batch comes free after take() found none.
  SendWorker(int fd, std::function<void()> room);
  // Sends what was handed over, without waiting for a full socket, then stops.
  ~SendWorker();
  SendWorker(const SendWorker&) = delete;
  SendWorker& operator=(const SendWorker&) = delete;

  // A free batch, or null when all are in flight (`room` runs once one comes free).
  Batch* take();
  // Hands a batch taken before over to be sent (an empty one goes back at once).
  void submit(Batch* batch);
  // The socket failed; nothing more is sent.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  void run();
  void send(Batch& batch);

  const int fd_;
  std::function<void()> room_;
  std::array<std::unique_ptr<Batch>, kBatches> batches_;
  std::mutex mutex_;
  std::condition_variable queued_changed_;
  std::deque<Batch*> free_;
  std::deque<Batch*> queued_;
  bool room_wanted_ = false;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace veskar::wg
