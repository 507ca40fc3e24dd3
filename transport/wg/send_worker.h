// Seals and sends a WireGuard tunnel's datagrams on threads of their own, so that the session's
// thread only frames packets: encryption and the send calls (which on a local path also carry
// the receiver's work) overlap with it. Several batches are sealed at once, one per thread; they
// leave one at a time in the order they were handed over, so the peer sees the counters in
// order. A full socket holds the sending back and, once every batch is in flight, the sender; a
// failed socket is reported and what follows it is dropped.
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
#include <vector>

#include "platform/net/udp_batch.h"
#include "transport/wg/session.h"

namespace veskar::wg {

class SendWorker {
 public:
  static constexpr std::size_t kBatches = 8;
  static constexpr std::size_t kSlots = net::UdpSendBatch::kSlots;
  // Threads sealing at once; one of them sends.
  static constexpr std::size_t kThreads = 2;

  // Datagrams on their way out; `later[i]` marks a data message still to be sealed with
  // `pending[i]`, the others go as they are.
  struct Batch {
    net::UdpSendBatch datagrams;
    std::array<bool, kSlots> later{};
    std::array<PendingSeal, kSlots> pending;
    // Where the batch goes on an unconnected socket (empty on a connected one).
    sockaddr_storage to{};
    socklen_t to_size = 0;
    bool sealed = false;  // ready to leave
  };

  // `fd`: the socket, which outlives the worker. `room` runs on a worker thread when a
  // batch comes free after take() found none.
  SendWorker(int fd, std::function<void()> room, std::size_t threads = kThreads);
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
  // Seals the batch's data messages (only wipes their keys once the socket failed).
  void seal(Batch& batch);
  void send(Batch& batch);

  const int fd_;
  std::function<void()> room_;
  std::array<std::unique_ptr<Batch>, kBatches> batches_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Batch*> free_;
  std::deque<Batch*> order_;   // handed over, not sent yet: the order they leave in
  std::size_t unclaimed_ = 0;  // how many of the last in order_ no thread seals yet
  bool sending_ = false;       // one thread sends at a time
  bool room_wanted_ = false;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace veskar::wg
