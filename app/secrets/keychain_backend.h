// The keychain calls the application's secret store makes, with the item semantics of a
// generic-password keychain: add never replaces (duplicate), copy, update and delete act on every
// match, a locked or missing keychain answers "interaction not allowed". Implemented over the
// desktop's Secret Service and in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain.h"
#include "platform/secret.h"

namespace veskar {

// errSecMissingEntitlement: the item's access group may not be used by this program.
inline constexpr keychain::Status kMissingEntitlement = -34018;

enum class SyncMode { no, yes, any };

enum class Accessibility { afterFirstUnlock, afterFirstUnlockThisDeviceOnly };

struct KeychainQuery {
  std::string service;
  SyncMode synchronizable = SyncMode::no;
  std::optional<std::string> account;  // absent: any account
  bool operator==(const KeychainQuery&) const = default;
};

// An item as added, or as found with its data.
struct KeychainItem {
  std::string service;
  std::optional<std::string> account;
  bool synchronizable = false;
  Accessibility accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
  std::optional<std::string> accessGroup;
  std::optional<std::string> label;
  std::optional<SecretBytes> data;
  bool operator==(const KeychainItem&) const = default;
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // kDuplicateItem when an item with the same service, account, group and synchronisation exists.
  virtual keychain::Status add(const KeychainItem& item) = 0;
  virtual keychain::Status remove(const KeychainQuery& query) = 0;
  // Replaces only the data of every match.
  virtual keychain::Status update(const KeychainQuery& query,
                                  std::span<const std::uint8_t> data) = 0;
  // Every match with its data, in the order the keychain keeps them; kItemNotFound when none.
  virtual keychain::Status copyAll(const KeychainQuery& query, std::vector<KeychainItem>* out) = 0;
};

// The keychain in memory, with switches for the refusals a real keychain gives.
class MemoryKeychainBackend final : public KeychainBackend {
 public:
  keychain::Status add(const KeychainItem& item) override;
  keychain::Status remove(const KeychainQuery& query) override;
  keychain::Status update(const KeychainQuery& query, std::span<const std::uint8_t> data) override;
  keychain::Status copyAll(const KeychainQuery& query, std::vector<KeychainItem>* out) override;

  std::vector<KeychainItem> items;
  bool locked = false;                           // every call: kInteractionNotAllowed
  bool refuseGroups = false;                     // adds with a group: kMissingEntitlement
  std::optional<keychain::Status> failSyncAdds;  // adds of synchronised items
  std::optional<keychain::Status> failWrites;    // every add and update
  int removeCalls = 0;

  static bool matches(const KeychainQuery& query, const KeychainItem& item);
};

}  // namespace veskar
