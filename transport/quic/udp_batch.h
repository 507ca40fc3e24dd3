// UDP segmentation offload for QUIC endpoints: several equal-sized datagrams handed to the kernel
// in one call (UDP_SEGMENT) and received coalesced (UDP_GRO). Each still travels as its own
// datagram; only the system calls and the kernel's per-call work are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/quic/connection.h"

namespace veskar::quic {

// Largest run of segments given to the kernel in one send (its own limit is 64 on older kernels).
inline constexpr std::size_t kMaxSegments = 64;

// Asks the kernel to deliver coalesced datagrams of one flow in a single read; best effort.
void enable_receive_coalescing(int fd);

// One read: `length` bytes at the front of the buffer, made of datagrams of `segment` bytes each
// (the last may be shorter), all from `from`.
struct Received {
  std::size_t length = 0;
  std::size_t segment = 0;
};

// Reads what has arrived without blocking; nullopt with `error` set to errno (EAGAIN: nothing
// more) when the read failed.
std::optional<Received> receive_segments(int fd, std::span<std::uint8_t> buffer, Endpoint& from,
                                         int& error);

// Sends `bytes` as datagrams of `segment` bytes (the last may be shorter) to `to`, or on the
// connected socket when `to` is null. Falls back to one call per datagram, for good, where the
// kernel refuses segmentation (`segmentation` is cleared then). A full send buffer drops what did
// not fit, as the network would.
void send_segments(int fd, const Endpoint* to, std::span<const std::uint8_t> bytes,
                   std::size_t segment, bool& segmentation);

}  // namespace veskar::quic
