// Blind RSA signatures, RSABSSA-SHA384-PSS-Randomized (RFC 9474), on OpenSSL's BIGNUM and EVP:
// the client's Blind and Finalize, and RSASSA-PSS verification of finished signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/secret.h"

namespace veskar::blind_rsa {

// RFC 9474 section 5: RSABSSA-SHA384-PSS-Randomized.
inline constexpr std::size_t kRandomizerSize = 32;  // msg_prefix of the randomized variant
inline constexpr std::size_t kSaltSize = 48;        // sLen = hLen of SHA-384
inline constexpr std::size_t kHashSize = 48;        // SHA-384

// Limits on issuer keys we accept.
inline constexpr std::size_t kMinSpkiSize = 73;
inline constexpr std::size_t kMaxSpkiSize = 800;
inline constexpr int kMinModulusBits = 2041;
inline constexpr int kMaxModulusBits = 4096;

// Failures carry the message of this layer; callers decide what to show.
using Error = std::string;

// An issuer's RSA public key. Cheap to copy: the parsed key is shared and immutable.
class PublicKey {
 public:
  // DER SubjectPublicKeyInfo under the RSASSA-PSS identifier (RFC 4055); the plain
  // rsaEncryption identifier, other sizes and exponents other than 3 and 65537 are refused.
  static Result<PublicKey, Error> from_spki(std::span<const std::uint8_t> der);
  // Big-endian modulus and exponent, with the same limits on size and exponent.
  static Result<PublicKey, Error> from_components(std::span<const std::uint8_t> n,
                                                  std::span<const std::uint8_t> e);

  int modulus_bits() const;
  std::size_t modulus_size() const;  // bytes

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// What the client keeps from blinding one message.
struct Blinded {
  std::vector<std::uint8_t> blinded_message;  // sent to the issuer; modulus_size() bytes
  SecretBytes blinding_secret;  // inverse of the blinding factor, modulus_size() bytes
  std::array<std::uint8_t, kRandomizerSize> msg_randomizer{};
};

// The random inputs of one blinding, for reproducing published test vectors. Normal callers let
// blind() draw them from the secure generator.
struct BlindingRandomness {
  std::array<std::uint8_t, kRandomizerSize> msg_randomizer{};
  std::array<std::uint8_t, kSaltSize> salt{};
  std::vector<std::uint8_t> blinding_factor;  // r, big-endian, 1 <= r < n, coprime to n
};

// RFC 9474 Blind over msg_randomizer || message, with fresh randomness.
Result<Blinded, Error> blind(const PublicKey& key, std::span<const std::uint8_t> message);
Result<Blinded, Error> blind(const PublicKey& key, std::span<const std::uint8_t> message,
                             const BlindingRandomness& randomness);

// RFC 9474 Finalize: unblinds and returns the signature only if it verifies over
// msg_randomizer || message.
Result<std::vector<std::uint8_t>, Error> finalize(
    const PublicKey& key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kRandomizerSize> msg_randomizer,
    std::span<const std::uint8_t> blind_signature, const SecretBytes& blinding_secret);

// RSASSA-PSS verification (SHA-384, MGF1-SHA-384, 48-byte salt) of a finished signature over
// msg_randomizer || message.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kRandomizerSize> msg_randomizer,
            std::span<const std::uint8_t> signature);

// EMSA-PSS-ENCODE (RFC 8017 section 9.1.1) with SHA-384 and MGF1-SHA-384 for a modulus of
// `modulus_bits`; exposed for tests against published intermediate values.
Result<std::vector<std::uint8_t>, Error> emsa_pss_encode(std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> salt,
                                                         int modulus_bits);

}  // namespace veskar::blind_rsa
