// Secrets plan: write, keep or delete per item.
#include "shared/tunnel_secrets_policy.h"

namespace veskar::TunnelSecretsPolicy {

Change change(const std::optional<SecretBytes>& incoming,
              const std::optional<SecretBytes>& stored) {
  if (incoming) {
    if (stored && *stored == *incoming) return Change::keep();
    return Change::write(*incoming);
  }
  return stored ? Change::delete_() : Change::keep();
}

Plan plan(const std::optional<SecretBytes>& storedWgDevice,
          const std::optional<SecretBytes>& storedCredential, const TunnelSecretsUpdate& update) {
  Plan p;
  p.wgDevice = change(update.wgDevice, storedWgDevice);
  p.tokenCredential = change(update.tokenCredential, storedCredential);
  // A new or removed credential makes the spare tokens (issued under the old one) useless.
  p.dropTokens =
      update.dropTokens || update.tokenCredential != storedCredential || update.isClear();
  p.endSession = update.isClear();
  return p;
}

}  // namespace veskar::TunnelSecretsPolicy
