// The provider's view of its token client: one refill at a time through a gate, the back-off
// time the provider may lift, and the credential the spare tokens are tied to. The real one is
// TokenSupply; tests answer refills themselves.
#pragma once

#include <memory>
#include <optional>

#include "extension/token_supply.h"
#include "extension/tunnel_core.h"

namespace veskar {

class TokenSource {
 public:
  using Outcome = TokenSupply::Outcome;
  using Completion = std::function<void(Outcome)>;

  virtual ~TokenSource() = default;
  // On the provider's queue; the completion runs once, inside the call for skipped and
  // unavailable, otherwise later on the provider's queue.
  virtual void refill(const std::shared_ptr<TunnelCore>& core,
                      const std::optional<ValueDictionary>& options, bool armWatchdog,
                      Completion completion) = 0;
  virtual bool inFlight() const = 0;
  virtual Date notBefore() const = 0;
  virtual void setNotBefore(Date date) = 0;
  // The token credential now, none when missing.
  virtual std::optional<SecretString> currentCredential() const = 0;

  static std::optional<std::string> reason(const std::optional<Outcome>& outcome) {
    return TokenSupply::reason(outcome);
  }
  static bool isAccountRefusal(const Outcome& o) {
    return o.kind == Outcome::Case::refused && o.code == "unauthorized";
  }
};

// TokenSupply behind the seam.
std::shared_ptr<TokenSource> make_token_source(std::shared_ptr<TokenSupply> supply,
                                               std::shared_ptr<keychain::Keychain> keychain);

}  // namespace veskar
