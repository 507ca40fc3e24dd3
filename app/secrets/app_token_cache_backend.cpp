// Spare tokens as keychain items of the application.
#include "app/secrets/app_token_cache_backend.h"

#include "shared/veskar_shared.h"

namespace veskar {

// Keeps every spare token under one service name, told apart by account, and asks the keychain
// anew on each call, so no state is held here. A label from labels can be read with ready and then
// taken with claim, whose delete succeeds only while the item still exists.
std::vector<std::string> AppKeychainTokenCacheBackend::labels() {
  std::vector<KeychainItem> found;
  // A refused query and an empty keychain both give an empty list; isLocked tells a locked one
  // apart.
  if (keychain_->copyAll(query(), &found) != keychain::kSuccess) return {};
  std::vector<std::string> labels;
  for (const auto& item : found) {
    if (item.account) labels.push_back(*item.account);
  }
  return labels;
}

std::optional<SecretBytes> AppKeychainTokenCacheBackend::ready(const std::string& label) {
  std::vector<KeychainItem> found;
  if (keychain_->copyAll(query(label), &found) != keychain::kSuccess || found.empty()) {
    return std::nullopt;
  }
  return found.front().data;
}

bool AppKeychainTokenCacheBackend::claim(const std::string& label) {
  return keychain_->remove(query(label)) == keychain::kSuccess;
}

bool AppKeychainTokenCacheBackend::add(const std::string& label,
                                       std::span<const std::uint8_t> bytes) {
  KeychainItem item;
  item.service = service;
  item.account = label;
  item.synchronizable = false;
  item.accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
  item.accessGroup = VESKARShared::keychainAccessGroup();
  item.data = SecretBytes(bytes);
  return keychain_->add(item) == keychain::kSuccess;
}

void AppKeychainTokenCacheBackend::removeAll() {
  keychain_->remove(query());
}

bool AppKeychainTokenCacheBackend::isLocked() {
  std::vector<KeychainItem> found;
  // The items found are dropped, since only the status matters: an empty keychain answers
  // something else and so counts as not locked.
  return keychain_->copyAll(query(), &found) == keychain::kInteractionNotAllowed;
}

}  // namespace veskar
