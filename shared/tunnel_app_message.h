// The application's request to a running tunnel session, and the reply rule the application
// relies on.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "shared/tunnel_secrets.h"

namespace veskar {

struct TunnelAppMessage {
  std::optional<bool> killSwitch;  // false asks to turn it off
  std::optional<bool> stats;
  std::optional<bool> snapshot;
  std::optional<std::string> relayId;  // empty asks for nothing
  std::optional<bool> refillTokens;
  std::optional<bool> prefetchTokens;
  std::optional<TunnelSecretsUpdate> secrets;

  bool operator==(const TunnelAppMessage&) const = default;

  // Writes only the fields present; an empty message is "{}".
  std::string encode() const;
  // Nothing when the bytes are not an object, a present field has another JSON type, or
  // "secrets" is not a valid update. Null counts as absent; unknown keys are ignored.
  static std::optional<TunnelAppMessage> decode(std::span<const std::uint8_t> bytes);
};

// Which record answers a message (the extension answers; the application relies on it).
enum class TunnelReply {
  none,      // no reply data
  receipt,   // the TunnelSecretsReceipt for `secrets`; nothing else of the message is acted on
  snapshot,  // the latest TunnelSnapshot
  usage,     // the session's SessionUsage, else the last session's, else no data
};

namespace TunnelReplyRule {
// `message` absent stands for a message that could not be read.
TunnelReply of(const std::optional<TunnelAppMessage>& message);
}  // namespace TunnelReplyRule

}  // namespace veskar
