// WireGuard key material: fixed-size secret arrays that zero themselves, public keys, and the
// strict key-text decoder shared by the transport and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "platform/secret.h"

namespace veskar::wg {

constexpr std::size_t kKeySize = 32;  // X25519 keys, symmetric keys, hashes (WireGuard paper 5.4)

using PublicKey = std::array<std::uint8_t, kKeySize>;

// Secret bytes of a fixed size, zeroed on destruction and overwrite; no printable form.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::span<const std::uint8_t, N> reveal() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  void wipe() { secure_zero(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey = SecretArray<kKeySize>;

// The public key of an X25519 private key.
PublicKey public_key_of(const SecretKey& private_key);

// X25519; false when the result is all zeros (a low-order peer key), which WireGuard refuses.
bool x25519(const SecretKey& private_key, std::span<const std::uint8_t, kKeySize> public_key,
            SecretKey& shared);

enum class KeyError { Invalid };

// A key text: standard Base64 with canonical padding of exactly 32 bytes.
Result<SecretKey, KeyError> decode_secret_key(std::string_view text);
Result<PublicKey, KeyError> decode_public_key(std::string_view text);

}  // namespace veskar::wg
