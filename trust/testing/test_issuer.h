// Test token issuer: an RSA key pair that signs blinded messages with the raw private-key
// operation, as the account service's issuer does. For tests, the lab and benchmarks only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace veskar::testing {

class TestIssuer {
 public:
  static constexpr std::uint64_t kFarFuture = 4102444800;  // 2100-01-01
  static constexpr std::size_t kMaxBatch = 100;            // what a client may ask for at once

  // A fresh key pair; `bits` from 2048 to 4096.
  static TestIssuer generate(int bits = 2048);
  // A key pair from big-endian components (published test vectors); d alone suffices to sign.
  static TestIssuer from_components(std::span<const std::uint8_t> n,
                                    std::span<const std::uint8_t> e,
                                    std::span<const std::uint8_t> d);
  // One 2048-bit issuer per process, generated on first use (key generation is slow).
  static const TestIssuer& shared();
  // The private key as unencrypted PKCS#8 PEM, for a lab service that keeps its issuer across
  // restarts, and the issuer read back from it (nullopt unless it is an RSA private key).
  std::string private_key_pem() const;
  static std::optional<TestIssuer> from_private_key_pem(std::string_view pem);

  // DER SubjectPublicKeyInfo under the RSASSA-PSS identifier with SHA-384 parameters.
  const std::vector<std::uint8_t>& spki() const { return spki_; }
  // The same key under the plain rsaEncryption identifier, which clients must refuse.
  std::vector<std::uint8_t> rsa_encryption_spki() const;
  std::string public_key_base64() const;
  std::string key_id() const;
  int modulus_bits() const;

  // The issuer key record as the directory publishes it, and its compact JSON.
  IssuerKey issuer_key(TokenClass token_class = TokenClass::standard,
                       std::uint64_t not_after = kFarFuture) const;
  std::string issuer_key_json(TokenClass token_class = TokenClass::standard,
                              std::uint64_t not_after = kFarFuture) const;

  // RSASP1 over one blinded message (exactly modulus-sized, below n); nullopt if refused.
  std::optional<std::vector<std::uint8_t>> sign_blinded(
      std::span<const std::uint8_t> blinded_message) const;
  // The issuer's answer to a token request body: {"blind_signatures":[...]} in request order;
  // nullopt when the body is not a request for this key of at most kMaxBatch messages that it
  // can sign.
  std::optional<std::string> respond(std::string_view request_json) const;

  struct Keys;

 private:
  explicit TestIssuer(std::shared_ptr<const Keys> keys);
  std::shared_ptr<const Keys> keys_;
  std::vector<std::uint8_t> spki_;
};

}  // namespace veskar::testing
