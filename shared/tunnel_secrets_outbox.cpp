// Outbox rules of the secrets hand-over.
#include "shared/tunnel_secrets_outbox.h"

#include <algorithm>

namespace veskar {

// A new number makes delivery pending again. The drop request is only raised here, so a later
// change without one keeps an earlier request alive.
void TunnelSecretsOutbox::changed(bool tokensDropped) {
  ++generation;
  if (tokensDropped) dropTokens = true;
}

std::optional<TunnelSecretsUpdate> TunnelSecretsOutbox::update(
    const TunnelSecretRead& wgDevice, const TunnelSecretRead& tokenCredential) const {
  using Kind = TunnelSecretRead::Kind;
  // An absent secret in an update makes the extension delete its copy, so a failed read must not
  // pass for absent.
  if (wgDevice.kind == Kind::unreadable || tokenCredential.kind == Kind::unreadable) {
    return std::nullopt;
  }
  auto value = [](const TunnelSecretRead& r) -> std::optional<SecretBytes> {
    if (r.kind == Kind::found) return r.bytes;
    return std::nullopt;
  };
  return update(value(wgDevice), value(tokenCredential));
}

TunnelSecretsUpdate TunnelSecretsOutbox::update(std::optional<SecretBytes> wgDevice,
                                                std::optional<SecretBytes> tokenCredential) const {
  return TunnelSecretsUpdate{generation, std::move(wgDevice), std::move(tokenCredential),
                             dropTokens};
}

void TunnelSecretsOutbox::didDeliver(const TunnelSecretsUpdate& update,
                                     const TunnelSecretsReceipt& receipt) {
  if (!receipt.stored || receipt.generation != update.generation) return;
  // Set before the early return below, so a repeated receipt for a counted generation still
  // refreshes it.
  heldByExtension = !update.isClear();
  if (delivered >= receipt.generation) return;
  // Capped so that delivered never passes generation: a receipt for 5 while generation is 3
  // records 3.
  delivered = std::min(generation, receipt.generation);
  // A receipt for an older generation keeps the request to drop tokens pending.
  if (receipt.generation >= generation) dropTokens = false;
}

// Counts a clear as delivered without sending it, provided the extension is believed to hold
// nothing.
void TunnelSecretsOutbox::skipClear(const TunnelSecretsUpdate& update) {
  if (!update.isClear() || heldByExtension || delivered >= update.generation) return;
  delivered = std::min(generation, update.generation);
  if (update.generation >= generation) dropTokens = false;
}

TunnelSecretsOutbox::Route TunnelSecretsOutbox::route(bool isClear, bool sessionRunning,
                                                      bool profileExists) const {
  if (delivered >= generation) return Route::none;
  // Tested before the running session, so such a clear is not sent even when a message could carry
  // it.
  if (isClear && !heldByExtension) return Route::notOurs;
  if (sessionRunning) return Route::message;
  if (isClear && profileExists) return Route::clearStart;
  return Route::nextStart;
}

}  // namespace veskar
