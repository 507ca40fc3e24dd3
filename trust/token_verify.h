// Relay side of access tokens: checks a presented token header value against the issuer keys in
// force. Spending (refusing a nonce seen before) is the relay's business.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/result.h"
#include "trust/blind_rsa.h"
#include "trust/token_message.h"

namespace veskar {

struct VerifiedToken {
  TokenClass class_ = TokenClass::standard;
  std::string key_id;
  std::array<std::uint8_t, auth::kNonceSize> nonce{};  // unique per token: the spend key
  bool operator==(const VerifiedToken&) const = default;
};

struct TokenRejection {
  // "token header" (not a decodable header value), "unknown key", "token class",
  // "token fields" (nonce, randomizer or signature not well-formed) or "signature".
  std::string reason;
  bool operator==(const TokenRejection&) const = default;
};

class TokenVerifier {
 public:
  // Keys as the directory publishes them. A key whose public_key is not a usable RSASSA-PSS key
  // or whose key_id is not its id fails the whole set, naming the key id.
  static Result<TokenVerifier, std::string> create(const std::vector<IssuerKey>& keys);

  Result<VerifiedToken, TokenRejection> verify(std::string_view header_value) const;

 private:
  struct Key {
    IssuerKey record;
    blind_rsa::PublicKey key;
  };
  explicit TokenVerifier(std::vector<Key> keys) : keys_(std::move(keys)) {}
  std::vector<Key> keys_;
};

}  // namespace veskar
