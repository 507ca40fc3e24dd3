// The application's keychain interface as the account store uses it: ten items, a plain read, a
// checked look-up that tells absent from unreadable, writes that report the keychain status.
// MemoryStore keeps items in memory (tests, and no Secret Service).
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/result.h"

namespace veskar {

enum class SecretItem {
  accountNumber,  // the only item the keychain synchronises between the user's devices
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

inline constexpr std::array<SecretItem, 10> kSecretItems = {
    SecretItem::accountNumber,    SecretItem::deviceCredential, SecretItem::tokenCredential,
    SecretItem::wgDevice,         SecretItem::signedOutNumber,  SecretItem::recoveryEmail,
    SecretItem::previousNumbers,  SecretItem::deviceNumber,     SecretItem::dismissedSyncedNumber,
    SecretItem::prefetchedTokens,
};

// The keychain service of an item ("com.veskar.ios.account" ...).
const char* secretItemService(SecretItem item);

struct SecretStoreError {
  std::int32_t status = 0;  // keychain status (-25308: locked or unavailable)
  QString description() const;
  bool operator==(const SecretStoreError&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The bytes, or nothing when absent or refused for any reason.
  virtual std::optional<QByteArray> read(SecretItem item) = 0;
  // Nothing when absent, the bytes when read, the keychain status otherwise.
  virtual Result<std::optional<QByteArray>, SecretStoreError> lookup(SecretItem item) = 0;
  virtual Result<void, SecretStoreError> write(const QByteArray& data, SecretItem item) = 0;
  // Removes the item (every copy); an absent item or a refusal is not reported.
  virtual void remove(SecretItem item) = 0;
  // Moves items written by earlier versions to where they are kept now.
  virtual void migrate() = 0;
};

class MemoryStore : public SecretStore {
 public:
  std::optional<QByteArray> read(SecretItem item) override;
  Result<std::optional<QByteArray>, SecretStoreError> lookup(SecretItem item) override;
  Result<void, SecretStoreError> write(const QByteArray& data, SecretItem item) override;
  void remove(SecretItem item) override;
  void migrate() override {}

 private:
  std::map<SecretItem, QByteArray> items_;
};

}  // namespace veskar
