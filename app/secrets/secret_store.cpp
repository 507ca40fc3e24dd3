// The secret store's error text.
#include "app/secrets/secret_store.h"

namespace veskar {

std::string SecretStoreError::description() const {
  return "Couldn\u2019t save your account securely on this device (Keychain error " +
         std::to_string(status) + ").";
}

}  // namespace veskar
