// The write loop.
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace veskar {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same span is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // No progress was made; carrying on could loop forever.
    if (n == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace veskar
