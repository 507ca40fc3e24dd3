// TAI64N timestamps of handshake initiations: 8-byte big-endian TAI seconds and 4-byte
// big-endian nanoseconds, so that byte order is time order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace veskar::wg {

using Tai64n = std::array<std::uint8_t, 12>;

// The timestamp of a wall-clock time, its nanoseconds rounded down to a multiple of 2^24 so that
// the value does not reveal the sender's precise clock.
Tai64n tai64n(std::chrono::system_clock::time_point when);

// Strictly later, comparing as bytes.
bool tai64n_after(const Tai64n& a, const Tai64n& b);

}  // namespace veskar::wg
