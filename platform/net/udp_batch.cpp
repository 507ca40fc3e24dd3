// recvmmsg/sendmmsg batches with UDP segmentation offload for runs of equal-sized datagrams.
#include "platform/net/udp_batch.h"

#include <cerrno>

#include "platform/net/udp_segment.h"

namespace veskar::net {
namespace {

// Bytes of one offloaded run: below the largest UDP payload, with room for headers.
constexpr std::size_t kMaxRunBytes = 60000;

}  // namespace

// Each header is tied to its own slot and source for the object's lifetime. These are addresses
// inside the object, so a copy would point into the original.
UdpRecvBatch::UdpRecvBatch() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    iovecs_[i] = {slots_[i].data(), kSlotSize};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &iovecs_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &sources_[i];
  }
}

// Hands out the slots of the last read until none are left, then refills them all with one
// recvmmsg. The returned span and source point into the slots, so they hold only until a call made
// when has_buffered() is false.
UdpRecvBatch::Next UdpRecvBatch::next(int fd) {
  if (next_ == count_) {
    // recvmmsg overwrites this with the sender's real address length, so it is restored to the
    // full size before each read.
    for (auto& h : headers_) h.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int n;
    do {
      n = ::recvmmsg(fd, headers_.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {{}, n < 0 ? errno : EAGAIN};
    count_ = static_cast<std::size_t>(n);
    next_ = 0;
  }
  const std::size_t i = next_++;
  const std::size_t size = std::min<std::size_t>(headers_[i].msg_len, kSlotSize);
  return {std::span<const std::uint8_t>(slots_[i].data(), size), 0,
          reinterpret_cast<const sockaddr*>(&sources_[i]), headers_[i].msg_hdr.msg_namelen};
}

// Each pass rebuilds runs from sent_ onwards, one message per run, so a partial send simply
// continues with the next pass.
int UdpSendBatch::flush(int fd, const sockaddr* to, socklen_t to_size) {
  while (sent_ < count_) {
    std::array<mmsghdr, kSlots> headers{};
    std::array<iovec, kSlots> iovecs;
    std::array<std::size_t, kSlots> run_lengths;
    alignas(cmsghdr) std::array<std::array<std::uint8_t, kSegmentControlSize>, kSlots> controls;
    std::size_t messages = 0;
    for (std::size_t i = sent_; i < count_;) {
      // A run: datagrams of one size, the last possibly shorter, as the offload requires.
      const std::size_t segment = sizes_[i];
      // Sizes 1312, 1312, 1312, 96, 1312 give a run of four (4032 bytes), and the fifth starts the
      // next. With 2048-byte datagrams the byte limit ends a run at 29 (59392), since a 30th would
      // make 61440.
      std::size_t length = 1;
      std::size_t bytes = segment;
      while (offload_ && i + length < count_ && sizes_[i + length] <= segment &&
             sizes_[i + length] > 0 && bytes + sizes_[i + length] <= kMaxRunBytes) {
        bytes += sizes_[i + length];
        ++length;
        if (sizes_[i + length - 1] < segment) break;
      }
      for (std::size_t k = 0; k < length; ++k)
        iovecs[i + k] = {slots_[i + k].data(), sizes_[i + k]};
      msghdr& h = headers[messages].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = to_size;
      h.msg_iov = &iovecs[i];
      h.msg_iovlen = length;
      // A lone datagram carries no segment size, so it goes out as a plain send even while
      // offload_ is set.
      if (length > 1) {
        set_segment_size(h, controls[messages].data(), static_cast<std::uint16_t>(segment));
      }
      run_lengths[messages++] = length;
      i += length;
    }
    int n;
    do {
      n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      // sent_ stays put, so the next flush resumes at the first unsent datagram.
      if (error == EAGAIN || error == EWOULDBLOCK) return EAGAIN;
      // The device cannot segment (or not this run): every datagram on its own from now on.
      if (offload_ && run_lengths[0] > 1 && refuses_segmentation(error)) {
        // sendmmsg fails only when its first message does, hence the test of run_lengths[0].
        // Nothing of this pass went out, so the same datagrams are regrouped singly.
        offload_ = false;
        continue;
      }
      count_ = sent_ = 0;
      return error;
    }
    // n counts messages, not datagrams: with runs of 4 and 3 and n = 1, sent_ moves by 4.
    for (int m = 0; m < n; ++m) sent_ += run_lengths[static_cast<std::size_t>(m)];
  }
  count_ = sent_ = 0;
  return 0;
}

}  // namespace veskar::net
