// Keychain item names and the in-memory store.
#include "app/account/secret_store.h"

#include <QCoreApplication>

namespace veskar {

// Returns string literals, which the caller must not free. With no default case, compilers can
// warn when a new item lacks a name.
const char* secretItemService(SecretItem item) {
  switch (item) {
    case SecretItem::accountNumber:
      return "com.veskar.ios.account";
    case SecretItem::deviceCredential:
      return "com.veskar.ios.device-credential";
    case SecretItem::tokenCredential:
      return "com.veskar.ios.token-credential";
    case SecretItem::wgDevice:
      return "com.veskar.ios.wg-device";
    case SecretItem::signedOutNumber:
      return "com.veskar.ios.signed-out-account";
    case SecretItem::recoveryEmail:
      return "com.veskar.ios.recovery-email";
    case SecretItem::previousNumbers:
      return "com.veskar.ios.previous-accounts";
    case SecretItem::deviceNumber:
      return "com.veskar.ios.device-account";
    case SecretItem::dismissedSyncedNumber:
      return "com.veskar.ios.dismissed-synced-account";
    case SecretItem::prefetchedTokens:
      return "com.veskar.ios.prefetched-token";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// The number goes in after translation, since the look-up needs the text with its placeholder. A
// translation must keep %lld, or the status is lost; -25308 reads "Keychain error -25308".
QString SecretStoreError::description() const {
  return QCoreApplication::translate(
             "Localizable",
             "Couldn’t save your account securely on this device (Keychain error %lld).")
      .replace(QLatin1String("%lld"), QString::number(status));
}

std::optional<QByteArray> MemoryStore::read(SecretItem item) {
  auto it = items_.find(item);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Never reports an error: an absent item is a success holding nothing.
Result<std::optional<QByteArray>, SecretStoreError> MemoryStore::lookup(SecretItem item) {
  return read(item);
}

// Replaces any earlier value. Empty data is still stored, so it reads back as present.
Result<void, SecretStoreError> MemoryStore::write(const QByteArray& data, SecretItem item) {
  items_[item] = data;
  return {};
}

void MemoryStore::remove(SecretItem item) {
  items_.erase(item);
}

}  // namespace veskar
