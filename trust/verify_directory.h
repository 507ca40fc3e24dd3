// Directory verification for hosts: turns a downloaded, signed directory envelope into relay
// configurations, display locations and the issuer keys a token batch accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_interface.h"
#include "platform/result.h"
#include "trust/account_error.h"

namespace veskar {

// A relay's normalised location codes; empty where the directory's value was not usable.
struct RelayLocation {
  std::string relay_id;
  std::string country;  // two lower-case ASCII letters
  std::string city;     // 1 to 16 lower-case ASCII letters and digits
  bool operator==(const RelayLocation&) const = default;
};

struct VerifiedDirectory {
  std::uint64_t serial = 0;
  std::uint64_t expires_at = 0;
  std::vector<RelayConfig> relays;            // relays with a weight and at least one endpoint
  std::vector<RelayLocation> locations;       // same order and length as relays
  std::vector<std::string> issuer_keys_json;  // standard keys valid after now, compact JSON
  bool operator==(const VerifiedDirectory&) const = default;
};

// `trusted_keys`: standard Base64 Ed25519 keys; unusable ones are skipped, and none usable gives
// NoTrustedKey before the envelope is looked at. `have_serial`: serial of the directory the
// caller holds (0 for none); the same serial passes again, an older one does not.
Result<VerifiedDirectory, AccountError> verify_directory(
    std::string_view envelope_json, const std::vector<std::string>& trusted_keys, std::uint64_t now,
    std::uint64_t have_serial);

}  // namespace veskar
