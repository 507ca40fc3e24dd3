// Writes packets to a TUN device on a thread of its own. Each write also carries the packet
// through the kernel's path to its receiver (for a local TCP socket: its whole receive and the
// sends its ACK releases), which would otherwise take the time of the thread that hands them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/batch_handoff.h"
#include "platform/net/tun_coalescer.h"

namespace veskar::net {

class TunWriter {
 public:
  // Writes to `fd` (not owned; it must outlive the writer), merging runs of one flow when the
  // device takes a virtio-net header.
  TunWriter(int fd, bool vnet_header);
  // Stops the thread; packets still queued are dropped.
  ~TunWriter() = default;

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
    bool empty() const { return lengths.empty(); }
    void clear() {
      bytes.clear();
      lengths.clear();
    }
  };
  void write_out(Batch& batch);  // on the writer thread

  int fd_;
  bool vnet_header_;
  // The writer thread's own.
  std::vector<std::span<const std::uint8_t>> packets_;
  tun_coalescer::Scratch scratch_;
  BatchHandoff<Batch> handoff_;  // last: its thread uses the members above
};

}  // namespace veskar::net
