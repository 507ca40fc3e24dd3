// Writing a whole buffer to a descriptor: short writes and interruptions are carried on.
#pragma once

#include <cstdint>
#include <span>

namespace veskar {

// False on the first error (errno tells which).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace veskar
