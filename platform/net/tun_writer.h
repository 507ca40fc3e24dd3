// Writes packets to a TUN device on a thread of its own. Each write also carries the packet
// through the kernel's path to its receiver (for a local TCP socket: its whole receive and the
// sends its ACK releases), which would otherwise take the time of the thread that hands them on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace veskar::net {

class TunWriter {
 public:
  // Writes to `fd` (not owned; it must outlive the writer), merging runs of one flow when the
  // device takes a virtio-net header.
  TunWriter(int fd, bool vnet_header);
  // Stops the thread; packets still queued are dropped.
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Queues a copy of `packet`; false when the queue is full and the packet is dropped, as a
  // router's full queue would.
  bool write(std::span<const std::uint8_t> packet);
  // Queues copies of `packets` in order under one lock; false when some were dropped.
  bool write(std::span<const std::span<const std::uint8_t>> packets);

  // Queued bytes the writer thread may hold before packets are dropped.
  static constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

 private:
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> lengths;
  };
  bool queue(std::span<const std::uint8_t> packet);  // under mutex_
  void run();

  int fd_;
  bool vnet_header_;
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch queued_;  // guarded by mutex_
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veskar::net
