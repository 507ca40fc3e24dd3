// A secret store that forwards to the application's keychain store and reports every change of
// the secrets the tunnel needs, so the tunnel controller can hand them over. Shared by the
// account store and the tunnel controller.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <utility>

#include "app/secrets/secret_store.h"
#include "shared/tunnel_secrets.h"

namespace veskar {

class TunnelSecretsWatch final : public SecretStore,
                                 public std::enable_shared_from_this<TunnelSecretsWatch> {
 public:
  // Only changes of these items are reported.
  static constexpr std::array<SecretItem, 3> tunnelItems = {
      SecretItem::wgDevice, SecretItem::tokenCredential, SecretItem::prefetchedTokens};

  static std::shared_ptr<TunnelSecretsWatch> create(std::shared_ptr<SecretStore> base) {
    return std::shared_ptr<TunnelSecretsWatch>(new TunnelSecretsWatch(std::move(base)));
  }

  std::optional<SecretBytes> read(SecretItem item) override { return base_->read(item); }
  SecretLookup lookup(SecretItem item) override { return base_->lookup(item); }
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                       SecretItem item) override;
  void remove(SecretItem item) override;
  void migrate() override { base_->migrate(); }

  // The device record, then the token credential.
  std::pair<TunnelSecretRead, TunnelSecretRead> readSecrets();

  // Called on the main thread with whether the spare tokens were dropped.
  std::function<void(bool tokensDropped)> onChange;

  SecretStore& base() { return *base_; }

 private:
  explicit TunnelSecretsWatch(std::shared_ptr<SecretStore> base) : base_(std::move(base)) {}
  static bool watched(SecretItem item);
  void notify(SecretItem item);

  std::shared_ptr<SecretStore> base_;
};

}  // namespace veskar
