// Service names and access groups of the application's secret items.
#include "app/secrets/secret_item.h"

#include "platform/info.h"
#include "shared/veskar_shared.h"

namespace veskar::SecretItems {

namespace {

// Maps each secret item to fixed strings and to its keychain group. service builds the stored name
// from a suffix, name gives a separate one for display, and accessGroup picks a group from the
// shared code, from the information values, or none.
const char* suffix(SecretItem item) {
  switch (item) {
    case SecretItem::accountNumber:
      return "account";
    case SecretItem::deviceCredential:
      return "device-credential";
    case SecretItem::tokenCredential:
      return "token-credential";
    case SecretItem::wgDevice:
      return "wg-device";
    case SecretItem::signedOutNumber:
      return "signed-out-account";
    case SecretItem::recoveryEmail:
      return "recovery-email";
    case SecretItem::previousNumbers:
      return "previous-accounts";
    case SecretItem::deviceNumber:
      return "device-account";
    case SecretItem::dismissedSyncedNumber:
      return "dismissed-synced-account";
    case SecretItem::prefetchedTokens:
      return "prefetched-token";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new item is not handled.
  return "";
}

const std::optional<std::string>& infoGroup(const char* key) {
  // Both values are fixed at the first call, whichever key it asks for, so information set later
  // has no effect. Being static, they also keep the returned reference valid.
  static const std::optional<std::string> account =
      VESKARShared::usableInfoValue(info::value(accountGroupInfoKey));
  static const std::optional<std::string> app =
      VESKARShared::usableInfoValue(info::value(appGroupInfoKey));
  // Compares the text, not the pointers; any key other than the account one gives the application
  // group.
  return std::string_view(key) == accountGroupInfoKey ? account : app;
}

}  // namespace

std::string service(SecretItem item) {
  // For wgDevice this gives "com.veskar.ios.wg-device".
  return std::string("com.veskar.ios.") + suffix(item);
}

const char* name(SecretItem item) {
  switch (item) {
    case SecretItem::accountNumber:
      return "accountNumber";
    case SecretItem::deviceCredential:
      return "deviceCredential";
    case SecretItem::tokenCredential:
      return "tokenCredential";
    case SecretItem::wgDevice:
      return "wgDevice";
    case SecretItem::signedOutNumber:
      return "signedOutNumber";
    case SecretItem::recoveryEmail:
      return "recoveryEmail";
    case SecretItem::previousNumbers:
      return "previousNumbers";
    case SecretItem::deviceNumber:
      return "deviceNumber";
    case SecretItem::dismissedSyncedNumber:
      return "dismissedSyncedNumber";
    case SecretItem::prefetchedTokens:
      return "prefetchedTokens";
  }
  return "";
}

std::optional<std::string> accessGroup(SecretItem item) {
  switch (item) {
    case SecretItem::accountNumber:
      // Empty when the information value is missing or unusable; the number is then added without
      // a group.
      return infoGroup(accountGroupInfoKey);
    case SecretItem::tokenCredential:
    case SecretItem::wgDevice:
    case SecretItem::prefetchedTokens:
      return VESKARShared::appGroup();
    case SecretItem::previousNumbers:
    case SecretItem::deviceNumber:
    case SecretItem::dismissedSyncedNumber:
      return infoGroup(appGroupInfoKey);
    case SecretItem::deviceCredential:
    case SecretItem::signedOutNumber:
    case SecretItem::recoveryEmail:
      // These items are added without a group, so KeychainStore::add has none to drop for them.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace veskar::SecretItems
