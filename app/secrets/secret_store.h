// The application's store of secrets and small account memory: every item an opaque byte string
// kept in the desktop keychain. The account store owns it; the secrets watch wraps it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/secrets/secret_item.h"
#include "app/texts/user_text.h"
#include "platform/result.h"
#include "platform/secret.h"

namespace veskar {

// The store's one error: the keyring refused, with its status (-25308 when it is locked or
// there is no Secret Service at all); the status is logged, never shown.
struct SecretStoreError {
  std::int32_t status = 0;
  // The text the user sees.
  UserText description() const;
  bool operator==(const SecretStoreError&) const = default;
};

// A lookup: nothing when the item is absent, else its bytes or the keychain's refusal.
using SecretLookup = std::optional<Result<SecretBytes, SecretStoreError>>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The bytes, or nothing when absent or unreadable.
  virtual std::optional<SecretBytes> read(SecretItem item) = 0;
  virtual SecretLookup lookup(SecretItem item) = 0;
  virtual Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                               SecretItem item) = 0;
  // Never fails; a refusal is ignored.
  virtual void remove(SecretItem item) = 0;
  // Moves stored items to their current form; never fails.
  virtual void migrate() = 0;
};

}  // namespace veskar
