// WireGuard's protocol timing and message limits (WireGuard paper section 6.1).
#pragma once

#include <chrono>
#include <cstdint>

namespace veskar::wg {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieLifetime = 120s;  // a received cookie, and our cookie secret
// An initiator refreshes a session it receives on this long before the peer would drop it.
constexpr auto kRekeyOnReceiveAfter = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// With no session at all for this long, every key is erased.
constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;
// Initiations from the peer closer together than this are dropped (50 per second at most).
constexpr auto kMinInitiationInterval = 20ms;
// Up to this much random extra wait before a handshake is retransmitted.
constexpr auto kRekeyTimeoutJitter = 333ms;

}  // namespace veskar::wg
