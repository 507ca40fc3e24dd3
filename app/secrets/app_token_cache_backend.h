// The application's build of the spare-token store: one keychain item per spare token under the
// shared group, never synchronised. Nothing in the application creates one today; it keeps the
// application's side of the shared token cache buildable against the same backend.
#pragma once

#include <memory>

#include "app/secrets/keychain_backend.h"
#include "shared/token_cache_backend.h"

namespace veskar {

class AppKeychainTokenCacheBackend final : public TokenCacheBackend {
 public:
  static constexpr const char* service = "com.veskar.ios.prefetched-token";

  explicit AppKeychainTokenCacheBackend(std::shared_ptr<KeychainBackend> keychain)
      : keychain_(std::move(keychain)) {}

  std::vector<std::string> labels() override;
  std::optional<SecretBytes> ready(const std::string& label) override;
  bool claim(const std::string& label) override;
  // Never replaces a token already stored under the label.
  bool add(const std::string& label, std::span<const std::uint8_t> bytes) override;
  // One delete of every spare token, whatever it answers.
  void removeAll() override;
  bool isLocked() override;

 private:
  static KeychainQuery query(std::optional<std::string> label = std::nullopt) {
    return KeychainQuery{service, SyncMode::no, std::move(label)};
  }
  std::shared_ptr<KeychainBackend> keychain_;
};

}  // namespace veskar
