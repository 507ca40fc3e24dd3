// UDP segmentation offload: the control message that turns one send into a run of equal-sized
// datagrams (each still its own datagram on the wire), and the errors by which a path refuses it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace veskar::net {

// Control bytes one segment-size message needs.
inline constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(std::uint16_t));

// Points `msg` at `control` (kSegmentControlSize bytes) holding a segment size of `segment`.
void set_segment_size(msghdr& msg, std::uint8_t* control, std::uint16_t segment);

// Whether a segmented send failed because the device or path cannot segment, so that datagrams
// must go one by one from then on; any other error is the network's loss.
bool refuses_segmentation(int error);

}  // namespace veskar::net
