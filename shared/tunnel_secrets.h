// The secrets hand-over between the application and the extension: the numbered update the
// application sends, the extension's receipt, and the result of one read of the application's
// keychain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/secret.h"
#include "platform/value.h"

namespace veskar {

struct TunnelSecretsUpdate {
  // Start-option key under which the JSON form travels as bytes.
  static constexpr const char* optionKey = "veskar.secrets";

  std::uint64_t generation = 0;
  std::optional<SecretBytes> wgDevice;         // absent: the extension must hold none
  std::optional<SecretBytes> tokenCredential;  // absent: the extension must hold none
  bool dropTokens = false;

  bool isClear() const { return !wgDevice && !tokenCredential; }
  // Names which secrets are present, never their bytes; the only form fit for logs.
  std::string description() const;
  bool operator==(const TunnelSecretsUpdate&) const = default;

  // JSON form; nothing when encoding fails.
  std::optional<Bytes> encoded() const;
  static std::optional<TunnelSecretsUpdate> decode(std::span<const std::uint8_t> bytes);
  // The update carried by start options, if any: the entry must be data holding the JSON form.
  static std::optional<TunnelSecretsUpdate> from(const std::optional<ValueDictionary>& options);

  nlohmann::json toJson() const;
  static std::optional<TunnelSecretsUpdate> fromJson(const nlohmann::json& j);
};

struct TunnelSecretsReceipt {
  std::uint64_t generation = 0;
  bool stored = false;
  bool operator==(const TunnelSecretsReceipt&) const = default;

  std::string encode() const;
  static std::optional<TunnelSecretsReceipt> decode(std::span<const std::uint8_t> bytes);
};

// One read of a secret from the application's keychain.
struct TunnelSecretRead {
  enum class Kind { found, absent, unreadable };
  Kind kind = Kind::absent;
  SecretBytes bytes;  // only for found

  static TunnelSecretRead found(SecretBytes b) { return {Kind::found, std::move(b)}; }
  static TunnelSecretRead absent() { return {Kind::absent, {}}; }
  static TunnelSecretRead unreadable() { return {Kind::unreadable, {}}; }
  bool operator==(const TunnelSecretRead&) const = default;
};

}  // namespace veskar
