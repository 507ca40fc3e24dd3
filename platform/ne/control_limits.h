// What the control socket's peers may hold of the tunnel service: open connections (per uid and
// in total), time until hello, requests read ahead, and queued answers and events (per connection
// and one budget for all). The rules are pure; the control server acts on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veskar::ne {

struct ControlLimits {
  // Connections open at once, everyone together; a connect beyond is refused.
  std::size_t connections = 256;
  // Connections open at once of one uid (root's too), so that no peer can fill the service.
  std::size_t connectionsPerUid = 16;
  // From accept until the peer's hello; a connection that has not said it by then is closed.
  std::chrono::milliseconds helloWithin{10'000};
  // How long a connection being closed may take to read its last frames (an error, say).
  std::chrono::milliseconds lastFramesWithin{1'000};
  // Requests of one connection read and not yet handled; its reading pauses beyond.
  std::size_t requestsInFlight = 4;
  // Answer and event bytes queued for one connection (room for four of the largest frames).
  std::size_t outboxPerConnection = 4 * 1024 * 1024;
  // Answer and event bytes queued for all connections together.
  std::size_t outboxTotal = 32 * 1024 * 1024;
  bool operator==(const ControlLimits&) const = default;
};

namespace control_limits {

enum class Admission { admitted, serviceFull, uidFull };

// Whether one more connection of a uid that has `openOfUid` of the `open` connections fits.
Admission admission(std::size_t open, std::size_t openOfUid, const ControlLimits& limits);

// The bytes queued for one connection.
struct Outbox {
  std::uint64_t connection = 0;
  uid_t uid = 0;
  std::size_t queued = 0;
  bool operator==(const Outbox&) const = default;
};

// The connections to drop, in order, so that `incoming` more bytes for `target` fit: the target
// alone when they would pass its own limit; otherwise, while the total would pass the budget, the
// uid holding the most gives up its connection holding the most (the target counted with the
// incoming bytes, and first among equals). Nothing when the bytes fit; the target last when it
// has to go itself.
std::vector<std::uint64_t> evictions(std::span<const Outbox> outboxes, std::uint64_t target,
                                     std::size_t incoming, const ControlLimits& limits);

}  // namespace control_limits
}  // namespace veskar::ne
