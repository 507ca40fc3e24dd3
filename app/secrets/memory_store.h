// The secret store in memory, for tests and previews. Items listed in `unreadable` behave as if
// the keychain refused interaction.
#pragma once

#include <map>
#include <set>
#include <string>

#include "app/secrets/secret_store.h"

namespace veskar {

class MemoryStore final : public SecretStore {
 public:
  std::optional<SecretBytes> read(SecretItem item) override;
  SecretLookup lookup(SecretItem item) override;
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                       SecretItem item) override;
  void remove(SecretItem item) override;
  void migrate() override {}

  std::map<std::string, SecretBytes> items;  // keyed by service name
  std::set<SecretItem> unreadable;
};

}  // namespace veskar
