// One transport-data session (WireGuard paper 5.4.6): its keys, send counter and replay window;
// seals packets into data messages and opens them, in caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/wg/keys.h"
#include "transport/wg/messages.h"
#include "transport/wg/noise.h"
#include "transport/wg/replay_window.h"
#include "transport/wg/timers.h"

namespace veskar::wg {

// A data message framed but not yet encrypted: what sealing it later needs, with its own copy
// of the key, since the session may be gone by then.
struct PendingSeal {
  std::uint64_t counter = 0;
  std::size_t padded = 0;  // plaintext bytes after the header, padding included
  SecretKey key;
};

// A data message checked but not yet opened: what opening it later needs, with its own copy of
// the key.
struct PendingOpen {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  SecretKey key;
};

class Session {
 public:
  Session(const SessionKeys& keys, Instant created, bool initiator);

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t remote_index() const { return remote_index_; }
  Instant created() const { return created_; }
  bool initiator() const { return initiator_; }
  std::uint64_t sent_count() const { return next_send_; }

  // Size of the data message for a packet of `size` bytes, padded to 16 within `mtu`.
  static std::size_t sealed_size(std::size_t size, std::size_t mtu);
  // Writes the data message for `packet` into `out`; nullopt when `out` is too small or the
  // send counter is exhausted. An empty packet is a keepalive.
  std::optional<std::size_t> seal(Bytes packet, std::size_t mtu, std::span<std::uint8_t> out);
  // The same in two steps: frame() takes the counter and writes the header and the padded
  // plaintext; seal_framed() encrypts that message in place, on any thread.
  std::optional<std::size_t> frame(Bytes packet, std::size_t mtu, std::span<std::uint8_t> out,
                                   PendingSeal& pending);
  static void seal_framed(std::span<std::uint8_t> message, const PendingSeal& pending);
  // Authenticates and decrypts `msg` into `out` (which may be the message's own payload bytes);
  // returns the padded plaintext length, or nullopt for a forgery, a replay or a short buffer.
  std::optional<std::size_t> open(const DataView& msg, std::span<std::uint8_t> out);
  // The same in three steps: prepare_open() refuses a replay before the costly part;
  // open_prepared() authenticates and decrypts, on any thread; accept() then moves the window
  // (false for a counter accepted meanwhile).
  bool prepare_open(const DataView& msg, PendingOpen& pending) const;
  static std::optional<std::size_t> open_prepared(const DataView& msg, std::span<std::uint8_t> out,
                                                  const PendingOpen& pending);
  bool accept(std::uint64_t counter) { return replay_.accept(counter); }

 private:
  SecretKey send_;
  SecretKey recv_;
  std::uint32_t local_index_;
  std::uint32_t remote_index_;
  Instant created_;
  bool initiator_;
  std::uint64_t next_send_ = 0;
  ReplayWindow replay_;
};

}  // namespace veskar::wg
