// The signed update feed: an envelope naming the signing key and carrying an Ed25519 signature
// over the feed bytes, and the feed's releases, each with the length, SHA-256 and signature its
// artifact must match once downloaded.
//
// Envelope: {"keyId": "...", "payload": "<base64 feed bytes>", "signature": "<base64>"}
// Feed:     {"serial": n, "expires": <seconds since 1970>, "items": [{"version": "1.2.0",
//            "build": n, "url": "https://...", "length": n, "sha256": "<hex>",
//            "signature": "<base64 Ed25519ph over the artifact>"}]}
#pragma once

#include <sodium.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/value.h"

namespace veskar {

// Public Ed25519 keys by key id; the same set checks both feeds, so the mirror never lowers trust.
using TrustedFeedKeys = std::map<std::string, Bytes, std::less<>>;

struct UpdateItem {
  std::string version;
  std::int64_t build = 0;
  std::string url;
  std::uint64_t length = 0;
  Bytes sha256;
  Bytes signature;

  bool operator==(const UpdateItem&) const = default;
};

struct UpdateFeed {
  std::string keyId;
  std::uint64_t serial = 0;
  Date expires;
  std::vector<UpdateItem> items;

  bool operator==(const UpdateFeed&) const = default;
};

struct UpdateFeedError {
  enum class Code { tooLarge, malformed, unknownKey, badSignature, expired, replayed, badItem };
  Code code;
  std::string reason;
};

namespace update_feed {

inline constexpr std::size_t maxFeedBytes = 1 << 20;

// The verified feed in `envelope`: refused when larger than the cap, signed by a key not in
// `keys`, badly signed, expired at `now`, older than `lastSerial` (a replay), or holding an item
// that is not well formed.
Result<UpdateFeed, UpdateFeedError> read(std::string_view envelope, const TrustedFeedKeys& keys,
                                         Date now, std::optional<std::uint64_t> lastSerial);

// Trusted keys as a build writes them: "id=<base64 Ed25519 public key>" entries separated by
// commas; ids are unique.
Result<TrustedFeedKeys, std::string> parse_keys(std::string_view text);

}  // namespace update_feed

// Checks a downloaded artifact against its feed item as the bytes arrive: the declared length,
// the SHA-256 and the Ed25519ph signature under the feed's key.
class ArtifactVerifier {
 public:
  ArtifactVerifier(UpdateItem item, Bytes publicKey);

  // False once more bytes arrived than the item declares; the download should stop.
  bool update(std::span<const std::uint8_t> bytes);
  // Empty when length, hash and signature all match; else why not.
  std::optional<std::string> finish();

 private:
  UpdateItem item_;
  Bytes key_;
  std::uint64_t received_ = 0;
  crypto_hash_sha256_state hash_;
  crypto_sign_state sign_;
};

}  // namespace veskar
