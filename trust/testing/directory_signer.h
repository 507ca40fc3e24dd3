// Test directory signer: an Ed25519 key that signs directory payloads into envelopes, and a
// writer for directory payload JSON. For tests, the lab account service and benchmarks only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/records.h"
#include "trust/trust_store.h"

namespace veskar::testing {

class DirectorySigner {
 public:
  static DirectorySigner generate();
  static DirectorySigner from_seed(std::span<const std::uint8_t, 32> seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  std::string public_key_base64() const;
  std::string key_id() const;  // how envelopes name this key

  // The 64-byte signature over domain || 0x00 || payload.
  std::array<std::uint8_t, 64> sign(std::string_view payload,
                                    std::string_view domain = kDirectoryDomain) const;
  // The envelope record and its JSON text (key_id, payload, signature, domain).
  Signed envelope(std::string_view payload, std::string_view domain = kDirectoryDomain) const;
  std::string envelope_json(std::string_view payload,
                            std::string_view domain = kDirectoryDomain) const;

 private:
  Ed25519PublicKey public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// JSON text of a Signed envelope, keys in declaration order.
std::string write_signed(const Signed& envelope);
// JSON text of a directory payload, every record as an object with its keys in declaration
// order; optional endpoint fields are left out when absent.
std::string write_directory(const Directory& directory);

}  // namespace veskar::testing
