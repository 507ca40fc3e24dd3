// The application's secret store on a keychain backend (the desktop's Secret Service in the
// application). The keychain is the state: nothing is cached here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/secrets/keychain_backend.h"
#include "app/secrets/secret_store.h"

namespace veskar {

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::shared_ptr<KeychainBackend> keychain)
      : keychain_(std::move(keychain)) {}

  std::optional<SecretBytes> read(SecretItem item) override;
  SecretLookup lookup(SecretItem item) override;
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                       SecretItem item) override;
  void remove(SecretItem item) override;
  void migrate() override;

  // What diagnostics show of an item: its state and the group of the first match.
  struct Inspection {
    SecretLookup state;
    std::optional<std::string> accessGroup;
  };
  Inspection inspect(SecretItem item);

  static KeychainQuery query(SecretItem item, SyncMode synchronizable);
  // Adds with the item's attributes; an account number refused its group is added without one.
  keychain::Status add(std::span<const std::uint8_t> bytes, SecretItem item, bool synchronizable);

  KeychainBackend& keychain() { return *keychain_; }

 private:
  static SyncMode readMode(SecretItem item);
  // The first device-only match, else the first match.
  static const KeychainItem* choose(const std::vector<KeychainItem>& matches);
  Result<void, SecretStoreError> writeAccountNumber(std::span<const std::uint8_t> bytes);

  std::shared_ptr<KeychainBackend> keychain_;
};

}  // namespace veskar
