// Cryptographically secure random numbers, seeded from the operating system.
#pragma once

#include <cstdint>
#include <span>

namespace veskar {

// Fills `out` from libsodium's CSPRNG (getrandom underneath). Never fails once initialised;
// returns false only if the generator could not be initialised.
bool random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
// Uniform in [0, upper_bound).
std::uint32_t random_uniform(std::uint32_t upper_bound);

}  // namespace veskar
