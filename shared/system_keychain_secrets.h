// The extension's copies of the two handed-over secrets (WireGuard device record, token
// credential) as generic-password items of its own keychain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/keychain.h"
#include "platform/secret.h"
#include "shared/tunnel_secrets.h"
#include "shared/tunnel_secrets_policy.h"

namespace veskar::SystemKeychainSecrets {

inline constexpr const char* wgDeviceService = "com.veskar.ios.wg-device";
inline constexpr const char* tokenCredentialService = "com.veskar.ios.token-credential";
// Label of the items this store creates.
inline constexpr const char* itemLabel = "VESKAR Tunnel";
// Most delete calls per item, so stray duplicates go too without looping forever.
inline constexpr int maxDeletes = 256;

struct Applied {
  TunnelSecretsPolicy::Plan plan;
  keychain::Status wgStatus = keychain::kSuccess;
  keychain::Status credentialStatus = keychain::kSuccess;
  bool operator==(const Applied&) const = default;
};

keychain::Query query(std::string_view service);
// The item's bytes; nothing for a missing item and for any failure alike.
std::optional<SecretBytes> read(keychain::Keychain& k, std::string_view service);
// The status of a lookup that asks for no data (-25308 while the keychain cannot be read).
keychain::Status status(keychain::Keychain& k, std::string_view service);
keychain::Status write(keychain::Keychain& k, std::span<const std::uint8_t> bytes,
                       std::string_view service);
// "Not found" counts as success.
keychain::Status delete_(keychain::Keychain& k, std::string_view service);
Applied apply(keychain::Keychain& k, const TunnelSecretsUpdate& update);

}  // namespace veskar::SystemKeychainSecrets
