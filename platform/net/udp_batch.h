// Datagrams moved in batches over a connected non-blocking UDP socket: received with recvmmsg,
// sent with sendmmsg, runs of equal-sized datagrams as one segmentation-offload send (each still
// leaves as its own datagram).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veskar::net {

// Datagrams read ahead from a socket, handed out one by one.
class UdpRecvBatch {
 public:
  UdpRecvBatch();
  UdpRecvBatch(const UdpRecvBatch&) = delete;
  UdpRecvBatch& operator=(const UdpRecvBatch&) = delete;

  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kSlotSize = 2048;  // longer datagrams are cut to this

  struct Next {
    std::span<const std::uint8_t> datagram;
    int error = 0;                     // EAGAIN when nothing is waiting, another errno on failure
    const sockaddr* source = nullptr;  // the sender, on an unconnected socket
    socklen_t source_size = 0;
  };
  // The next datagram read ahead, else one call reading as many as are waiting.
  Next next(int fd);
  bool has_buffered() const { return next_ < count_; }

 private:
  std::array<std::array<std::uint8_t, kSlotSize>, kSlots> slots_;
  std::array<iovec, kSlots> iovecs_;
  std::array<sockaddr_storage, kSlots> sources_;
  std::array<mmsghdr, kSlots> headers_;  // point into slots_ and sources_: set up once
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Datagrams queued for one flush.
class UdpSendBatch {
 public:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kSlotSize = 2048;

  bool full() const { return count_ == kSlots; }
  bool empty() const { return sent_ == count_; }
  // Datagrams queued, sent or not.
  std::size_t count() const { return count_; }
  // The queued datagram `i`, to finish in place before the flush.
  std::span<std::uint8_t> datagram(std::size_t i) { return std::span(slots_[i]).first(sizes_[i]); }
  // Drops what is queued.
  void clear() { count_ = sent_ = 0; }
  // Room for the next datagram; only valid while not full.
  std::span<std::uint8_t> slot() { return slots_[count_]; }
  void commit(std::size_t size) { sizes_[count_++] = size; }

  // Sends what is queued (to `to` on an unconnected socket): 0 once all went out (the batch is
  // then empty again), EAGAIN when the socket is full (the rest stays queued), another errno when
  // the socket failed (the rest is dropped).
  int flush(int fd, const sockaddr* to = nullptr, socklen_t to_size = 0);

 private:
  std::array<std::array<std::uint8_t, kSlotSize>, kSlots> slots_;
  std::array<std::size_t, kSlots> sizes_{};
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  bool offload_ = true;  // cleared once the socket's device cannot segment
};

}  // namespace veskar::net
