// The secret store's error text.
#include "app/secrets/secret_store.h"

#include "platform/keychain.h"

namespace veskar {

// Turns the keychain status into one of two messages: kInteractionNotAllowed names the locked or
// stopped keyring, and any other status suggests trying again.
UserText SecretStoreError::description() const {
  if (status == keychain::kInteractionNotAllowed) {
    return "Couldn\u2019t save your account securely: this computer\u2019s keyring is locked or "
           "not running.";
  }
  return "Couldn\u2019t save your account securely in this computer\u2019s keyring. Try again.";
}

}  // namespace veskar
