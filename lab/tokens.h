// Access tokens for lab runs: minted from a test issuer through the real blind-RSA exchange, and
// checked at the relay against the issuer keys with each token spendable once.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/result.h"
#include "platform/secret.h"
#include "trust/testing/test_issuer.h"
#include "trust/token_verify.h"

namespace veskar::lab {

// `count` token header values signed by `issuer`.
Result<std::vector<SecretString>, std::string> mint_tokens(const testing::TestIssuer& issuer,
                                                           std::size_t count);

// Reads a JSON array of issuer key records.
Result<std::vector<IssuerKey>, std::string> read_issuer_keys(std::string_view json);

// Verifies tokens against issuer keys and refuses any token seen before. Thread-safe.
class TokenSpendCheck {
 public:
  static Result<std::shared_ptr<TokenSpendCheck>, std::string> create(
      const std::vector<IssuerKey>& keys);
  bool accept(std::string_view header_value);

 private:
  explicit TokenSpendCheck(TokenVerifier verifier) : verifier_(std::move(verifier)) {}
  TokenVerifier verifier_;
  std::mutex mutex_;
  std::set<std::array<std::uint8_t, auth::kNonceSize>> spent_;
};

}  // namespace veskar::lab
