// Sends of a QUIC endpoint on a thread of its own. Each send also does the kernel's work for the
// datagrams (on a local link, much of the receiver's too), which would otherwise take the time of
// the thread that serves the endpoint's connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/batch_handoff.h"
#include "transport/quic/connection.h"

namespace veskar::quic {

class SendThread {
 public:
  // Sends on `fd` (a non-blocking UDP socket, not owned; it must outlive the thread).
  explicit SendThread(int fd);
  // Sends what is queued, then stops.
  ~SendThread() = default;

  // Queues a copy of a run of datagrams of `segment` bytes each (the last may be shorter) to
  // `to`; false when the queue is full and the run is lost, as in a full socket buffer.
  bool send(const Endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment);

  // Queued bytes before runs are lost.
  static constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

 private:
  struct Run {
    Endpoint to;
    std::size_t length = 0;
    std::size_t segment = 0;
  };
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<Run> runs;
    bool empty() const { return runs.empty(); }
    void clear() {
      bytes.clear();
      runs.clear();
    }
  };
  void send_out(const Batch& batch);  // on the sending thread

  int fd_;
  bool segmentation_ = true;     // the thread's own: cleared where the kernel refuses UDP_SEGMENT
  BatchHandoff<Batch> handoff_;  // last: its thread uses the members above
};

}  // namespace veskar::quic
