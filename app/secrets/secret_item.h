// The application's secret items: what each is called in the keychain, its access group, and
// whether reads and deletes reach synchronised copies.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace veskar {

enum class SecretItem {
  accountNumber,
  deviceCredential,
  tokenCredential,
  wgDevice,
  signedOutNumber,
  recoveryEmail,
  previousNumbers,
  deviceNumber,
  dismissedSyncedNumber,
  prefetchedTokens,
};

inline constexpr std::array<SecretItem, 10> kAllSecretItems = {
    SecretItem::accountNumber,    SecretItem::deviceCredential, SecretItem::tokenCredential,
    SecretItem::wgDevice,         SecretItem::signedOutNumber,  SecretItem::recoveryEmail,
    SecretItem::previousNumbers,  SecretItem::deviceNumber,     SecretItem::dismissedSyncedNumber,
    SecretItem::prefetchedTokens,
};

namespace SecretItems {
// Information keys naming the two keychain groups.
inline constexpr const char* accountGroupInfoKey = "VESKARAccountKeychainGroup";
inline constexpr const char* appGroupInfoKey = "VESKARAppKeychainGroup";

// "com.veskar.ios." followed by the item's suffix.
std::string service(SecretItem item);
// Short name for logs and tests ("accountNumber").
const char* name(SecretItem item);
// The group the item is added to, if any; the information values are read once per process.
std::optional<std::string> accessGroup(SecretItem item);
// Only the account number has a synchronised copy; reads and deletes of it match both kinds.
inline bool matchesAnySync(SecretItem item) {
  return item == SecretItem::accountNumber;
}
}  // namespace SecretItems

}  // namespace veskar
