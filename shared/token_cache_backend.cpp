// Memory and keychain stores of the token cache.
#include "shared/token_cache_backend.h"

namespace veskar {

std::vector<std::string> MemoryTokenCacheBackend::labels() {
  std::lock_guard lock(lock_);
  // A locked store looks empty, so the cache's scan ends before it can prune anything and the
  // items survive.
  if (lockedOut) return {};
  std::vector<std::string> out;
  for (const auto& [label, bytes] : items_) out.push_back(label);
  return out;
}

std::optional<SecretBytes> MemoryTokenCacheBackend::ready(const std::string& label) {
  std::lock_guard lock(lock_);
  auto it = items_.find(label);
  if (it == items_.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the item is claimed.
  return it->second;
}

bool MemoryTokenCacheBackend::claim(const std::string& label) {
  std::lock_guard lock(lock_);
  // The erase count is taken under the lock, so of two callers racing for one label just one gets
  // true.
  return items_.erase(label) > 0;
}

bool MemoryTokenCacheBackend::add(const std::string& label, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(lock_);
  items_.insert_or_assign(label, SecretBytes(bytes));
  return true;
}

void MemoryTokenCacheBackend::removeAll() {
  std::lock_guard lock(lock_);
  items_.clear();
}

std::vector<std::string> KeychainTokenCacheBackend::labels() {
  std::vector<keychain::Attributes> attributes;
  // Every status but success gives an empty list; callers that must tell a locked keychain from an
  // empty one ask isLocked.
  if (keychain_->copyAttributes({service, std::nullopt}, &attributes) != keychain::kSuccess) {
    return {};
  }
  std::vector<std::string> out;
  for (auto& a : attributes) out.push_back(std::move(a.account));
  return out;
}

std::optional<SecretBytes> KeychainTokenCacheBackend::ready(const std::string& label) {
  SecretBytes out;
  if (keychain_->copyData({service, label}, &out) != keychain::kSuccess) return std::nullopt;
  return out;
}

bool KeychainTokenCacheBackend::claim(const std::string& label) {
  // The keychain's own remove decides the race: whoever gets success owns the item.
  return keychain_->remove({service, label}) == keychain::kSuccess;
}

bool KeychainTokenCacheBackend::add(const std::string& label, std::span<const std::uint8_t> bytes) {
  return keychain_->add({service, label, itemLabel}, bytes) == keychain::kSuccess;
}

void KeychainTokenCacheBackend::removeAll() {
  // Repeats until a call does not succeed, which works whether one call deletes a single match or
  // all of them. The bound keeps the loop finite if remove goes on reporting success.
  for (int i = 0; i < maxDeletes; ++i) {
    if (keychain_->remove({service, std::nullopt}) != keychain::kSuccess) return;
  }
}

bool KeychainTokenCacheBackend::isLocked() {
  // Probes the service without naming an account, so no label needs to be known. Only the locked
  // status counts; other failures read as not locked.
  return ProtectedData::isLocked(keychain_->probe({service, std::nullopt}));
}

}  // namespace veskar
