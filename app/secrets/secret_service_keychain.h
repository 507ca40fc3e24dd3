// The application's keychain on the desktop's Secret Service (libsecret): items of one schema
// in the default collection. A missing service or a locked collection answers "interaction not
// allowed" (-25308); nothing ever falls back to plain files.
#pragma once

#include "app/secrets/keychain_backend.h"

namespace veskar {

class SecretServiceKeychain final : public KeychainBackend {
 public:
  // Schema name of every item this keychain writes and finds.
  static constexpr const char* schemaName = "com.veskar.Keychain";

  keychain::Status add(const KeychainItem& item) override;
  keychain::Status remove(const KeychainQuery& query) override;
  keychain::Status update(const KeychainQuery& query, std::span<const std::uint8_t> data) override;
  keychain::Status copyAll(const KeychainQuery& query, std::vector<KeychainItem>* out) override;
};

}  // namespace veskar
