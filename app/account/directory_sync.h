// The application's check of the signed relay directory against its one configured key, and the
// writers of the two documents the tunnel takes from it: the relays JSON and the issuer-keys JSON.
#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account_records.h"
#include "platform/result.h"

namespace veskar::DirectorySync {

// In order of precedence: the first that applies is reported.
enum class Failure {
  noTrustedKey,
  wrongDomain,
  malformed,
  badSignature,
  unsupportedSchema,
  expired,
  rollback,
};

struct Endpoint {
  std::string transport;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> portRangeEnd;
  std::optional<std::string> wgPublicKey;
  std::optional<std::vector<std::string>> addrs;
  bool operator==(const Endpoint&) const = default;
};

struct Relay {
  std::string id;
  std::string country;
  std::string city;
  std::vector<Endpoint> endpoints;
  std::uint32_t weight = 0;
  bool operator==(const Relay&) const = default;
};

struct IssuerKey {
  std::string keyId;
  std::string publicKey;
  std::uint64_t notAfter = 0;  // seconds since 1970
  std::string keyClass;        // the document's "class"
  bool operator==(const IssuerKey&) const = default;
};

struct Directory {
  std::uint32_t schemaVersion = 0;
  std::uint64_t serial = 0;
  std::uint64_t expiresAt = 0;  // seconds since 1970
  std::vector<Relay> relays;
  std::optional<std::vector<IssuerKey>> issuerKeys;
  bool operator==(const Directory&) const = default;
};

using Clock = std::chrono::system_clock;

// The signature domain and the only schema version accepted.
inline constexpr const char* kDomain = "veskar/directory/v1";
inline constexpr std::uint32_t kSchemaVersion = 1;

// `key`: the configured Ed25519 public key; `lastSerial`: the serial last accepted (0 for none),
// which an equal serial passes and a lower one does not.
Result<Directory, Failure> verify(const account_api::SignedEnvelope& envelope,
                                  const std::optional<QByteArray>& key, std::uint64_t lastSerial,
                                  Clock::time_point now);

// The relays of non-zero weight, camel-case keys sorted, compact.
Result<QByteArray, std::string> relaysJSON(const std::vector<Relay>& relays);
// The "standard" issuer keys still valid after `now`, snake-case keys sorted, compact.
Result<QByteArray, std::string> issuerKeysJSON(const std::optional<std::vector<IssuerKey>>& keys,
                                               Clock::time_point now);

// The directory document decoder (exposed for tests and fuzzing).
std::optional<Directory> decodeDirectory(const QByteArray& payload);

}  // namespace veskar::DirectorySync
