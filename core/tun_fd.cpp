// Descriptor device I/O with family framing.
#include "core/tun_fd.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>

namespace veskar {

// Only the version nibble counts: 0x60 >> 4 is 6 and gives 30, while 0x45 >> 4 is 4 and gives 2.
// An empty packet also gives 2.
std::uint32_t packet_family(std::span<const std::uint8_t> packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? kFamilyInet6 : kFamilyInet;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<std::unique_ptr<TunFd>, std::string> TunFd::adopt(asio::any_io_executor executor, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // The flags read above are written back with O_NONBLOCK added, so those already set are kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // The text is built before close(), which may overwrite errno.
    std::string text = os_error_text(errno);
    ::close(fd);
    return err(std::move(text));
  }
  asio::posix::stream_descriptor descriptor(executor);
  asio::error_code ec;
  descriptor.assign(fd, ec);
  // After a failed assign the descriptor does not own `fd`, so it has to be closed by hand.
  if (ec) {
    ::close(fd);
    return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TunFd>(new TunFd(std::move(descriptor)));
}

TunFd::TunFd(asio::posix::stream_descriptor descriptor)
    : descriptor_(std::move(descriptor)),
      read_buffer_(new std::uint8_t[kFrameHeaderLength + kMaxPacketLength]) {}

Result<std::optional<std::span<const std::uint8_t>>, std::string> TunFd::try_read() {
  const std::size_t capacity = kFrameHeaderLength + kMaxPacketLength;
  ssize_t n;
  do {
    // A read interrupted by a signal has moved no data and is simply repeated.
    n = ::read(descriptor_.native_handle(), read_buffer_.get(), capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<std::span<const std::uint8_t>>();
    }
    return err(os_error_text(errno));
  }
  // End of file is reported as an error, as an empty result would look like a device with nothing
  // waiting.
  if (n == 0) return err(std::string("unexpected end of file"));
  // The minimum keeps the subtraction below from wrapping: a 64-byte frame gives a 60-byte packet,
  // a 3-byte one an empty packet. The family value itself is not looked at.
  std::size_t header = std::min<std::size_t>(static_cast<std::size_t>(n), kFrameHeaderLength);
  return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(
      read_buffer_.get() + header, static_cast<std::size_t>(n) - header));
}

// Unlike write(), this throws when the wait fails or is cancelled.
asio::awaitable<void> TunFd::wait_readable() {
  co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<Result<void, std::string>> TunFd::write(std::span<const std::uint8_t> packet) {
  std::uint32_t family = packet_family(packet);
  // Most significant byte first: family 30 becomes 00 00 00 1E.
  std::uint8_t header[kFrameHeaderLength] = {
      static_cast<std::uint8_t>(family >> 24), static_cast<std::uint8_t>(family >> 16),
      static_cast<std::uint8_t>(family >> 8), static_cast<std::uint8_t>(family)};
  // Gathers header and packet into one call without copying the packet. iovec has no const form,
  // hence the cast; writev only reads the memory.
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    ssize_t n = ::writev(descriptor_.native_handle(), parts, 2);
    if (n >= 0) co_return Result<void, std::string>();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return err(os_error_text(errno));
    // The device is full, so the coroutine suspends and then retries the whole frame. The caller
    // must keep the packet's memory alive until write() completes.
    auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return err(ec.message());
  }
}

}  // namespace veskar
