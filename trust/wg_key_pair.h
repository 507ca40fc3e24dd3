// WireGuard device key generation for hosts.
#pragma once

#include <cstddef>
#include <string>

#include "core/core_interface.h"
#include "platform/result.h"
#include "trust/account_error.h"

namespace veskar {

struct WgKeyPair {
  WgPrivateKey private_key;  // standard Base64 of 32 bytes, unclamped as drawn
  std::string public_key;    // standard Base64 of X25519(private, 9)
  bool operator==(const WgKeyPair&) const = default;
};

// Fills a buffer from the system's entropy source; 0 on success (getentropy's contract).
using EntropySource = int (*)(void* buffer, std::size_t length);

// Draws 32 bytes with getentropy; AccountError::Rng when that fails.
Result<WgKeyPair, AccountError> generate_wg_key_pair();
Result<WgKeyPair, AccountError> generate_wg_key_pair(EntropySource entropy);

}  // namespace veskar
