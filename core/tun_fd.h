// The virtual-interface descriptor device: each packet travels as one frame of a 4-byte protocol
// family header (big-endian) followed by the IP packet, one read or write call per frame.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace veskar {

// Protocol family values of the frame header (the packet-flow API's AF_INET and AF_INET6).
constexpr std::uint32_t kFamilyInet = 2;
constexpr std::uint32_t kFamilyInet6 = 30;
constexpr std::size_t kFrameHeaderLength = 4;
// Largest IP packet the device carries.
constexpr std::size_t kMaxPacketLength = 65535;

// 30 when the packet's first nibble is 6, else 2.
std::uint32_t packet_family(std::span<const std::uint8_t> packet);

// "<system message> (os error <n>)".
std::string os_error_text(int error_number);

class TunFd {
 public:
  // Takes ownership of `fd` (closed on every failure): adds O_NONBLOCK and registers it with the
  // runtime's reactor.
  static Result<std::unique_ptr<TunFd>, std::string> adopt(asio::any_io_executor executor, int fd);

  // Non-blocking read of one frame; the packet (header removed, possibly empty) stays valid until
  // the next read. nullopt when nothing is waiting.
  Result<std::optional<std::span<const std::uint8_t>>, std::string> try_read();
  asio::awaitable<void> wait_readable();
  // Writes one frame with a single write call, waiting for write readiness when the device is
  // full. Fails with the system's error text.
  asio::awaitable<Result<void, std::string>> write(std::span<const std::uint8_t> packet);

 private:
  explicit TunFd(asio::posix::stream_descriptor descriptor);

  asio::posix::stream_descriptor descriptor_;
  std::unique_ptr<std::uint8_t[]> read_buffer_;  // one frame, allocated once
};

}  // namespace veskar
