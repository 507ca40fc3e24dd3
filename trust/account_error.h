// Failure of the core interface's directory verification and key generation.
#pragma once

#include <cstdint>
#include <string>

namespace veskar {

struct AccountError {
  enum Kind : std::uint8_t {
    NoTrustedKey,  // no usable directory-signing key was given
    Directory,     // reason: "envelope_json" or the directory check's reason code
    Rng,           // the system's entropy source failed
  };
  Kind kind = Directory;
  std::string reason;  // Directory only
  bool operator==(const AccountError&) const = default;
};

}  // namespace veskar
