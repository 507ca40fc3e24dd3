// TokenSupply behind the provider's token seam.
#include "extension/token_source.h"

namespace veskar {
namespace {

class SupplySource final : public TokenSource {
 public:
  SupplySource(std::shared_ptr<TokenSupply> s, std::shared_ptr<keychain::Keychain> k)
      : supply_(std::move(s)), keychain_(std::move(k)) {}

  void refill(const std::shared_ptr<TunnelCore>& core,
              const std::optional<ValueDictionary>& options, bool armWatchdog,
              Completion completion) override {
    supply_->refill(core ? core->controller() : nullptr, options, armWatchdog,
                    std::move(completion));
  }
  bool inFlight() const override { return supply_->inFlight(); }
  Date notBefore() const override { return supply_->notBefore(); }
  void setNotBefore(Date date) override { supply_->setNotBefore(date); }
  std::optional<SecretString> currentCredential() const override {
    return TokenSupply::currentCredential(*keychain_);
  }

 private:
  std::shared_ptr<TokenSupply> supply_;
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace

std::shared_ptr<TokenSource> make_token_source(std::shared_ptr<TokenSupply> supply,
                                               std::shared_ptr<keychain::Keychain> keychain) {
  return std::make_shared<SupplySource>(std::move(supply), std::move(keychain));
}

}  // namespace veskar
