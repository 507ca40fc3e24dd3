// The application's delivery state for secrets updates: which generation is pending, whether the
// extension is believed to hold secrets, and which way the next update travels.
#pragma once

#include <cstdint>
#include <optional>

#include "shared/tunnel_secrets.h"

namespace veskar {

struct TunnelSecretsOutbox {
  enum class Route { none, message, clearStart, nextStart, notOurs };

  std::uint64_t generation = 1;  // a fresh application has one delivery pending
  std::uint64_t delivered = 0;
  bool dropTokens = false;
  bool heldByExtension = false;

  explicit TunnelSecretsOutbox(bool heldByExtension) : heldByExtension(heldByExtension) {}

  bool needsDelivery() const { return delivered < generation; }
  void changed(bool tokensDropped);
  // Nothing when either read failed: no update is built from a keychain that cannot be read.
  std::optional<TunnelSecretsUpdate> update(const TunnelSecretRead& wgDevice,
                                            const TunnelSecretRead& tokenCredential) const;
  TunnelSecretsUpdate update(std::optional<SecretBytes> wgDevice,
                             std::optional<SecretBytes> tokenCredential) const;
  void didDeliver(const TunnelSecretsUpdate& update, const TunnelSecretsReceipt& receipt);
  void skipClear(const TunnelSecretsUpdate& update);
  Route route(bool isClear, bool sessionRunning, bool profileExists) const;

  bool operator==(const TunnelSecretsOutbox&) const = default;
};

}  // namespace veskar
