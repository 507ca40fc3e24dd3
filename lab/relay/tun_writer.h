// Writes packets to the relay's TUN device on a thread of its own: each write also carries the
// packet through the kernel's forwarding path, which would otherwise take the serving thread's
// time from the tunnels it reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace veskar::lab {

class TunWriter {
 public:
  // Writes to `fd` (not owned; it must outlive the writer), merging runs of one flow when the
  // device takes a virtio-net header.
  explicit TunWriter(int fd);
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Queues a copy of `packet`; false when the queue is full and the packet is dropped, as a
  // router's full queue would.
  bool write(std::span<const std::uint8_t> packet);

  // Queued bytes the writer thread may hold before packets are dropped.
  static constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

 private:
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> lengths;
  };
  void run();

  int fd_;
  bool vnet_header_;  // runs of one flow are merged into single writes
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch queued_;  // guarded by mutex_
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veskar::lab
