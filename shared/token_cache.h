// Spare access tokens kept between sessions: at most three usable ones, each labelled with the
// issuer key that signed it and the newest issuer key when it was stored. Scans prune what is no
// longer usable, and a change of the newest key empties the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_interface.h"
#include "platform/clock.h"
#include "platform/secret.h"
#include "platform/value.h"
#include "shared/token_cache_backend.h"

namespace veskar {

struct IssuerKeyInfo {
  std::string keyId;
  std::uint64_t notAfter = 0;  // seconds since 1970
  bool operator==(const IssuerKeyInfo&) const = default;

  // The issuer keys of the profile's issuer-keys JSON, in order (the first is the newest);
  // malformed input gives an empty list, unusable entries are skipped.
  static std::vector<IssuerKeyInfo> parse(const std::optional<Bytes>& json);
};

class TokenCache {
 public:
  static constexpr std::size_t capacity = 3;
  // A token is usable only while its key stays valid for more than this many seconds.
  static constexpr double expiryMargin = 3600;
  // Tokens left in the core's pool when the spare ones are banked after connecting.
  static constexpr std::uint32_t keptInRAMAtConnect = 1;

  struct Label {
    std::string newestKeyId;
    std::string keyId;
    std::string id;
    bool operator==(const Label&) const = default;

    static std::optional<Label> parse(std::string_view text);
    std::string text() const;
  };

  explicit TokenCache(std::shared_ptr<TokenCacheBackend> backend) : backend_(std::move(backend)) {}

  // Up to `max` header values, each claimed from the store exactly once.
  std::vector<SecretString> take(std::size_t max, const std::vector<IssuerKeyInfo>& keys, Date now);
  // Stores what fits; returns the tokens not stored (and any taken back over capacity), which
  // the caller keeps.
  std::vector<StoredToken> deposit(std::vector<StoredToken> tokens,
                                   const std::vector<IssuerKeyInfo>& keys, Date now);
  std::size_t wanted(const std::vector<IssuerKeyInfo>& keys, Date now);
  std::size_t usableCount(const std::vector<IssuerKeyInfo>& keys, Date now);
  void clear() { backend_->removeAll(); }
  bool isLocked() const { return backend_->isLocked(); }

  static bool isUsable(std::string_view keyId, const std::vector<IssuerKeyInfo>& keys, Date now);
  // The scan: usable labels in ascending order, pruning the rest.
  std::vector<std::string> usableLabels(const std::vector<IssuerKeyInfo>& keys, Date now);

 private:
  std::shared_ptr<TokenCacheBackend> backend_;
};

// Canonical upper-case random (version 4) UUID text.
std::string random_uuid();
// UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace veskar
