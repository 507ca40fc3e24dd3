// The MACs of handshake messages and the cookie mechanism (WireGuard paper 5.4.4 and 5.4.7):
// mac1 proves knowledge of the receiver's public key, mac2 a recent cookie; a receiver under
// load answers handshakes without a valid mac2 by a cookie reply instead of doing DH work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "transport/wg/blake2s.h"
#include "transport/wg/keys.h"
#include "transport/wg/messages.h"
#include "transport/wg/timers.h"

namespace veskar::wg {

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// Keys derived from one public key: the mac1 key and the cookie encryption key.
struct MacKeys {
  Hash mac1{};    // HASH("mac1----" || public key)
  Hash cookie{};  // HASH("cookie--" || public key)
};
MacKeys mac_keys_for(const PublicKey& public_key);

// Fills mac1, and mac2 from `cookie` (zeros without one), at the end of a handshake message
// whose other fields are written; returns mac1.
Mac seal_macs(std::span<std::uint8_t> message, const MacKeys& receiver, const Mac* cookie);
bool mac1_valid(Bytes message, const MacKeys& own);
bool mac2_valid(Bytes message, const Mac& cookie);

// The cookie inside a reply to a message of ours whose mac1 was `mac1_sent`; nullopt when it does
// not authenticate. `sender` holds the keys of the reply's sender.
std::optional<Mac> open_cookie_reply(const CookieReplyView& reply, const MacKeys& sender,
                                     const Mac& mac1_sent);

// Receiver side: counts handshake messages and, above `limit` per second, demands cookies.
class RateLimiter {
 public:
  enum class Verdict { Accept, SendCookie, Drop };

  RateLimiter(const PublicKey& own_public, std::uint32_t limit, RandomFill random);

  // `message` is a whole initiation or response; `source` identifies the sender's address.
  Verdict check(Bytes message, Bytes source, Instant now);
  // A cookie reply to `message`, addressed to its sender index `receiver`.
  void write_cookie_reply(Bytes message, std::uint32_t receiver, Bytes source, Instant now,
                          std::span<std::uint8_t, kCookieReplySize> out);

 private:
  Mac cookie_for(Bytes source, Instant now);

  MacKeys own_;
  std::uint32_t limit_;
  RandomFill random_;
  Instant window_start_{};
  std::uint32_t count_ = 0;
  SecretKey secret_;
  std::optional<Instant> secret_born_;
};

}  // namespace veskar::wg
