// UDP_SEGMENT sends and UDP_GRO reads over plain sendmsg/recvmsg.
#include "transport/quic/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/udp_segment.h"

namespace veskar::quic {

// Moves several datagrams per system call, with the segment size travelling beside the data as a
// control message. On reads the kernel reports that size and the caller splits the buffer by it;
// on sends it tells the kernel where to cut. Sending has a second path, one call per datagram,
// chosen by a flag the caller keeps between calls.
void enable_receive_coalescing(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

std::optional<Received> receive_segments(int fd, std::span<std::uint8_t> buffer, Endpoint& from,
                                         int& error) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    error = errno;
    return std::nullopt;
  }
  // recvmsg has replaced the capacity in msg_namelen with the sender's real address length.
  from.resize(msg.msg_namelen);
  // Without a UDP_GRO message the read is one datagram, so segment equals length. With one, 2900
  // bytes at segment 1200 mean 1200, 1200 and 500.
  Received received{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      if (segment > 0) received.segment = static_cast<std::size_t>(segment);
    }
  }
  return received;
}

namespace {

bool send_one(int fd, const Endpoint* to, std::span<const std::uint8_t> bytes, int segment,
              int& error) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::uint8_t control[net::kSegmentControlSize];
  msghdr msg{};
  if (to) {
    msg.msg_name = const_cast<sockaddr*>(to->data());
    msg.msg_namelen = static_cast<socklen_t>(to->size());
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segment > 0) net::set_segment_size(msg, control, static_cast<std::uint16_t>(segment));
  if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return true;
  error = errno;
  return false;
}

}  // namespace

void send_segments(int fd, const Endpoint* to, std::span<const std::uint8_t> bytes,
                   std::size_t segment, bool& segmentation) {
  // A zero step would keep the loop below from ever advancing.
  if (segment == 0) return;
  int error = 0;
  if (segmentation && bytes.size() > segment) {
    if (send_one(fd, to, bytes, static_cast<int>(segment), error)) return;
    // Any other error, such as a full send buffer, drops the whole run and leaves segmentation on.
    if (!net::refuses_segmentation(error)) return;
    segmentation = false;
  }
  // A refused run is sent again from its first byte: 650 bytes at 300 leave as 300, 300 and 50.
  for (std::size_t off = 0; off < bytes.size(); off += segment) {
    (void)send_one(fd, to, bytes.subspan(off, std::min(segment, bytes.size() - off)), 0, error);
  }
}

}  // namespace veskar::quic
