// CSPRNG wrapper over libsodium.
#include "platform/random.h"

#include <sodium.h>

namespace veskar {

bool random_bytes(std::span<std::uint8_t> out) {
  // sodium_init may be called repeatedly and returns 1 when already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

std::uint32_t random_u32() {
  if (sodium_init() < 0) return 0;
  return randombytes_random();
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
  if (sodium_init() < 0) return 0;
  return randombytes_uniform(upper_bound);
}

}  // namespace veskar
