// The access-token header value: Base64url (no padding) of the token's compact JSON form, sent
// unchanged in the relay request header. TokenError is the error of all token code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"
#include "platform/result.h"

namespace veskar {

struct TokenError {
  enum Kind : std::uint8_t {
    Invalid,        // a fixed reason text
    Crypto,         // the blind-RSA layer's message
    CountMismatch,  // signatures received vs expected
  };
  Kind kind = Invalid;
  std::string reason;
  std::uint64_t received = 0;  // CountMismatch only
  std::uint64_t expected = 0;  // CountMismatch only

  static TokenError invalid(std::string why) { return {Invalid, std::move(why), 0, 0}; }
  static TokenError crypto(std::string why) { return {Crypto, std::move(why), 0, 0}; }
  static TokenError count_mismatch(std::uint64_t got, std::uint64_t want) {
    return {CountMismatch, {}, got, want};
  }
  bool operator==(const TokenError&) const = default;
};

namespace auth {

// Longest header value that is decoded at all.
constexpr std::size_t kMaxHeaderLength = 4096;

// Fails only with Invalid "token".
Result<std::string, TokenError> encode_header(const AccessToken& token);
// Fails with Invalid "token header length", "token header" or "token json".
Result<AccessToken, TokenError> decode_header(std::string_view header_value);

}  // namespace auth
}  // namespace veskar
