// The signed relay directory check: a fixed, ordered set of Ed25519 directory-signing keys and the
// checks an envelope must pass, in order, before its directory is trusted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/result.h"

namespace veskar {

inline constexpr std::string_view kDirectoryDomain = "veskar/directory/v1";  // signature domain
inline constexpr std::size_t kMaxPayloadText = 50'331'648;  // Base64 payload text, 48 MiB
inline constexpr std::size_t kMaxKeyIdText = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::uint32_t kDirectorySchema = 1;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;

struct DirectoryError {
  enum Kind : std::uint8_t {
    WrongDomain,        // detail: the envelope's domain; expected: kDirectoryDomain
    UnknownKey,         // detail: the envelope's key_id
    Malformed,          // detail: "payload", "signature" or "signature length"
    BadSignature,       //
    Json,               // detail: the JSON reader's description
    TooLarge,           //
    Expired,            // first: expires_at, second: now
    Rollback,           // first: serial, second: last_serial
    UnsupportedSchema,  // first: schema_version
  };
  Kind kind = Malformed;
  std::string detail;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  // "wrong_domain", "unknown_key", "malformed", "bad_signature", "too_large", "expired",
  // "rollback", "unsupported_schema"; Json gives "malformed".
  static DirectoryError make(Kind kind, std::string detail = {}, std::uint64_t first = 0,
                             std::uint64_t second = 0) {
    return DirectoryError{kind, std::move(detail), first, second};
  }
  std::string_view reason_code() const;
  bool operator==(const DirectoryError&) const = default;
};

namespace directory {

// domain || 0x00 || payload: the bytes a directory signature covers.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> domain,
                                         std::span<const std::uint8_t> payload);

// Lower-case hex of the key's first 8 bytes: how an envelope names its signing key.
std::string key_id_of(const Ed25519PublicKey& key);

// Whether 32 bytes decode to a point of the Ed25519 curve (RFC 8032 section 5.1.3).
bool decodes_to_curve_point(const Ed25519PublicKey& key);

}  // namespace directory

class TrustStore {
 public:
  // Order is kept: it decides which key is tried first. Duplicates and shared ids are allowed.
  explicit TrustStore(std::vector<Ed25519PublicKey> keys) : keys_(std::move(keys)) {}

  // Checks domain, sizes, key id, encodings, signature, JSON, schema, expiry and rollback in that
  // order; the first failure is returned. A directory passes only with serial > last_serial.
  Result<Directory, DirectoryError> open_directory(const Signed& envelope, std::uint64_t now,
                                                   std::uint64_t last_serial) const;

  const std::vector<Ed25519PublicKey>& keys() const { return keys_; }

 private:
  std::vector<Ed25519PublicKey> keys_;
};

}  // namespace veskar
