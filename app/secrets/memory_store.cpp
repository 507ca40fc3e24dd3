// In-memory secret store.
#include "app/secrets/memory_store.h"

#include "platform/keychain.h"

namespace veskar {

// Holds one value per service name in a map, so a write replaces and no second copy can exist.
// Items in unreadable give nothing from read and an error from lookup, while write and remove
// ignore that set.
std::optional<SecretBytes> MemoryStore::read(SecretItem item) {
  if (unreadable.contains(item)) return std::nullopt;
  auto it = items.find(SecretItems::service(item));
  if (it == items.end()) return std::nullopt;
  return it->second;
}

SecretLookup MemoryStore::lookup(SecretItem item) {
  if (unreadable.contains(item)) {
    // An error, not an empty result, so callers can tell refused from absent even when nothing is
    // stored.
    return Result<SecretBytes, SecretStoreError>(
        err(SecretStoreError{keychain::kInteractionNotAllowed}));
  }
  auto it = items.find(SecretItems::service(item));
  if (it == items.end()) return std::nullopt;
  return Result<SecretBytes, SecretStoreError>(it->second);
}

Result<void, SecretStoreError> MemoryStore::write(std::span<const std::uint8_t> bytes,
                                                  SecretItem item) {
  items[SecretItems::service(item)] = SecretBytes(bytes);
  return {};
}

void MemoryStore::remove(SecretItem item) {
  items.erase(SecretItems::service(item));
}

}  // namespace veskar
