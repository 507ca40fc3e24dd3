// Reports changes of the tunnel's secrets on the main thread.
#include "app/secrets/tunnel_secrets_watch.h"

#include <algorithm>

#include <QCoreApplication>
#include <QThread>

#include "app/runtime/task.h"

namespace veskar {

// Forwards writes and deletes to the base store and calls onChange when a watched item really
// changed. A write counts as a change when the old bytes were missing, unreadable or different; a
// refused write reports nothing. Reports made off the main thread are posted to it, so onChange
// runs there later.
bool TunnelSecretsWatch::watched(SecretItem item) {
  return std::find(tunnelItems.begin(), tunnelItems.end(), item) != tunnelItems.end();
}

Result<void, SecretStoreError> TunnelSecretsWatch::write(std::span<const std::uint8_t> bytes,
                                                         SecretItem item) {
  if (!watched(item)) return base_->write(bytes, item);
  // Must be read before the write replaces it.
  auto old = base_->read(item);
  auto written = base_->write(bytes, item);
  if (!written) return written;
  if (!old || !(*old == SecretBytes(bytes))) notify(item);
  return written;
}

void TunnelSecretsWatch::remove(SecretItem item) {
  if (watched(item) && base_->read(item)) {
    base_->remove(item);
    notify(item);
    return;
  }
  base_->remove(item);
  // The extension may hold spare tokens even when this keychain has none: report regardless.
  if (item == SecretItem::prefetchedTokens) notify(item);
}

void TunnelSecretsWatch::notify(SecretItem item) {
  const bool tokensDropped = item == SecretItem::prefetchedTokens;
  auto* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) {
    if (onChange) onChange(tokensDropped);
    return;
  }
  // The watch may be gone before the posted task runs; a weak pointer drops the report then
  // instead of keeping the watch alive.
  std::weak_ptr<TunnelSecretsWatch> weak = weak_from_this();
  app::post([weak, tokensDropped] {
    if (auto watch = weak.lock(); watch && watch->onChange) watch->onChange(tokensDropped);
  });
}

std::pair<TunnelSecretRead, TunnelSecretRead> TunnelSecretsWatch::readSecrets() {
  auto one = [this](SecretItem item) {
    // Uses lookup because read() would merge absent and unreadable.
    auto found = base_->lookup(item);
    if (!found) return TunnelSecretRead::absent();
    if (!found->ok()) return TunnelSecretRead::unreadable();
    return TunnelSecretRead::found(std::move(*found).value());
  };
  auto device = one(SecretItem::wgDevice);
  auto credential = one(SecretItem::tokenCredential);
  return {std::move(device), std::move(credential)};
}

}  // namespace veskar
