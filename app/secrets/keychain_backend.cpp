// The in-memory keychain.
#include "app/secrets/keychain_backend.h"

#include <algorithm>

namespace veskar {

using namespace keychain;

// Models a keychain as a plain vector. Queries go through matches, which remove, update and
// copyAll apply to each item, while add compares the new item's own identity with the stored ones.
// The lock is tested before any item is touched, and the other switches turn writes into chosen
// refusals.
bool MemoryKeychainBackend::matches(const KeychainQuery& query, const KeychainItem& item) {
  if (item.service != query.service) return false;
  // A set account never matches an item stored without one, since an empty optional differs from
  // any value.
  if (query.account && item.account != query.account) return false;
  switch (query.synchronizable) {
    case SyncMode::no:
      return !item.synchronizable;
    case SyncMode::yes:
      return item.synchronizable;
    case SyncMode::any:
      return true;
  }
  return false;
}

Status MemoryKeychainBackend::add(const KeychainItem& item) {
  if (locked) return kInteractionNotAllowed;
  if (failWrites) return *failWrites;
  if (item.synchronizable && failSyncAdds) return *failSyncAdds;
  if (refuseGroups && item.accessGroup) return kMissingEntitlement;
  for (const auto& existing : items) {
    // These four fields are the identity; data, label and accessibility are not. Items that differ
    // only in group can coexist, and one query matches both because it cannot name a group.
    if (existing.service == item.service && existing.account == item.account &&
        existing.accessGroup == item.accessGroup &&
        existing.synchronizable == item.synchronizable) {
      return kDuplicateItem;
    }
  }
  items.push_back(item);
  return kSuccess;
}

Status MemoryKeychainBackend::remove(const KeychainQuery& query) {
  ++removeCalls;
  if (locked) return kInteractionNotAllowed;
  auto end = std::remove_if(items.begin(), items.end(),
                            [&](const KeychainItem& item) { return matches(query, item); });
  if (end == items.end()) return kItemNotFound;
  items.erase(end, items.end());
  return kSuccess;
}

Status MemoryKeychainBackend::update(const KeychainQuery& query,
                                     std::span<const std::uint8_t> data) {
  if (locked) return kInteractionNotAllowed;
  // remove has no such check, so deletes still work while writes fail.
  if (failWrites) return *failWrites;
  bool found = false;
  for (auto& item : items) {
    if (!matches(query, item)) continue;
    item.data = SecretBytes(data);
    found = true;
  }
  return found ? kSuccess : kItemNotFound;
}

Status MemoryKeychainBackend::copyAll(const KeychainQuery& query, std::vector<KeychainItem>* out) {
  // Cleared before the lock check, so a refusal never leaves earlier results in the caller's
  // vector.
  out->clear();
  if (locked) return kInteractionNotAllowed;
  for (const auto& item : items) {
    if (matches(query, item)) out->push_back(item);
  }
  return out->empty() ? kItemNotFound : kSuccess;
}

}  // namespace veskar
