// A MemoryStore whose look-ups and writes can be made to fail, and which records the order of
// writes and deletes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/account/secret_store.h"

namespace veskar::testing {

class ScriptedStore final : public MemoryStore {
 public:
  // Keychain status of a locked keychain.
  static constexpr std::int32_t kLocked = -25308;

  std::map<SecretItem, int> unreadableLookups;  // look-ups still to refuse per item
  std::map<SecretItem, std::int32_t> failingWrites;
  std::vector<std::string> log;  // "write <service>", "delete <service>"
  int lookups = 0;

  void put(SecretItem item, const QByteArray& data) { (void)MemoryStore::write(data, item); }
  std::optional<QString> text(SecretItem item) {
    auto b = MemoryStore::read(item);
    return b ? std::optional<QString>(QString::fromUtf8(*b)) : std::nullopt;
  }

  Result<std::optional<QByteArray>, SecretStoreError> lookup(SecretItem item) override {
    ++lookups;
    if (auto it = unreadableLookups.find(item); it != unreadableLookups.end() && it->second > 0) {
      --it->second;
      return err(SecretStoreError{kLocked});
    }
    return MemoryStore::lookup(item);
  }
  Result<void, SecretStoreError> write(const QByteArray& data, SecretItem item) override {
    log.push_back(std::string("write ") + secretItemService(item));
    if (auto it = failingWrites.find(item); it != failingWrites.end()) {
      return err(SecretStoreError{it->second});
    }
    return MemoryStore::write(data, item);
  }
  void remove(SecretItem item) override {
    log.push_back(std::string("delete ") + secretItemService(item));
    MemoryStore::remove(item);
  }
};

}  // namespace veskar::testing
