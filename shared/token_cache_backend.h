// Stores behind the token cache: items of bytes under label texts, with a claim that removes an
// item at most once. The keychain store is the real one; the memory store serves tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain.h"
#include "platform/secret.h"

namespace veskar {

class TokenCacheBackend {
 public:
  virtual ~TokenCacheBackend() = default;
  virtual std::vector<std::string> labels() = 0;
  virtual std::optional<SecretBytes> ready(const std::string& label) = 0;
  // True only when this call removed the item.
  virtual bool claim(const std::string& label) = 0;
  virtual bool add(const std::string& label, std::span<const std::uint8_t> bytes) = 0;
  virtual void removeAll() = 0;
  virtual bool isLocked() { return false; }
};

class MemoryTokenCacheBackend final : public TokenCacheBackend {
 public:
  std::vector<std::string> labels() override;
  std::optional<SecretBytes> ready(const std::string& label) override;
  bool claim(const std::string& label) override;
  bool add(const std::string& label, std::span<const std::uint8_t> bytes) override;
  void removeAll() override;
  bool isLocked() override { return lockedOut; }

  // Stands for a locked keychain; only labels() looks at it.
  bool lockedOut = false;

 private:
  std::mutex lock_;
  std::map<std::string, SecretBytes> items_;
};

class KeychainTokenCacheBackend final : public TokenCacheBackend {
 public:
  static constexpr const char* service = "com.veskar.ios.prefetched-token";
  static constexpr const char* itemLabel = "VESKAR Tunnel";
  // Most delete calls of removeAll.
  static constexpr int maxDeletes = 256;

  explicit KeychainTokenCacheBackend(std::shared_ptr<keychain::Keychain> keychain)
      : keychain_(std::move(keychain)) {}

  std::vector<std::string> labels() override;
  std::optional<SecretBytes> ready(const std::string& label) override;
  bool claim(const std::string& label) override;
  bool add(const std::string& label, std::span<const std::uint8_t> bytes) override;
  void removeAll() override;
  bool isLocked() override;

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

// Recognises a keychain that is not readable yet after boot, and paces the wait for it.
namespace ProtectedData {
inline constexpr keychain::Status lockedStatus = keychain::kInteractionNotAllowed;
constexpr bool isLocked(keychain::Status status) {
  return status == lockedStatus;
}
// Seconds before the next probe: 1 for the first 30 attempts, then 5.
constexpr double retryDelay(int attempt) {
  return attempt < 30 ? 1 : 5;
}
}  // namespace ProtectedData

}  // namespace veskar
