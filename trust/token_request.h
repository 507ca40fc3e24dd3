// The cryptographic half of a token request: fresh token messages blinded for the issuer, and
// their finalisation into access tokens once the issuer has signed them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/token_header.h"
#include "platform/result.h"
#include "platform/secret.h"
#include "trust/blind_rsa.h"
#include "trust/issue_tokens.h"
#include "trust/token_message.h"

namespace veskar {

// One token in the making. Nonce and blinding secret are zeroed on release.
struct PendingToken {
  SecretBytes nonce;  // kNonceSize bytes
  std::vector<std::uint8_t> blinded_message;
  SecretBytes blinding_secret;
  std::optional<std::array<std::uint8_t, blind_rsa::kRandomizerSize>> msg_randomizer;
};

// Zeroes a token's secret fields (nonce, randomizer, signature) before it is released.
void wipe_token(AccessToken& token);

class TokenRequest {
 public:
  // Fails with Invalid "issuer key" (public_key not canonical Base64), Invalid "issuer key id"
  // (key_id is not the key's id) or Crypto (unacceptable key, blinding failure). A count of 0
  // gives an empty request.
  static Result<TokenRequest, TokenError> create(const IssuerKey& issuer, std::size_t count);

  IssueTokensRequest wire_request() const;

  // Consumes the request whatever the outcome. All or nothing: CountMismatch, Invalid
  // "blind signature" (not canonical Base64), Crypto (does not unblind and verify) or Invalid
  // "randomizer".
  Result<std::vector<AccessToken>, TokenError> finalize(
      const std::vector<std::string>& blind_signatures) &&;

  std::size_t size() const { return pending_.size(); }

 private:
  TokenRequest(IssuerKey issuer, blind_rsa::PublicKey key)
      : issuer_(std::move(issuer)), key_(std::move(key)) {}

  IssuerKey issuer_;
  blind_rsa::PublicKey key_;
  std::vector<PendingToken> pending_;
};

}  // namespace veskar
