// UDP_SEGMENT control messages.
#include "platform/net/udp_segment.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Fallback for system headers that lack the constant.
#define UDP_SEGMENT 103
#endif

namespace veskar::net {

// The message only points at the control bytes, so they must stay alive until the send and be
// aligned for a cmsghdr.
void set_segment_size(msghdr& msg, std::uint8_t* control, std::uint16_t segment) {
  std::memset(control, 0, kSegmentControlSize);
  msg.msg_control = control;
  msg.msg_controllen = kSegmentControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // Excludes the trailing padding that msg_controllen counts.
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

bool refuses_segmentation(int error) {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace veskar::net
