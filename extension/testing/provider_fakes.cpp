// Test doubles for the packet tunnel provider.
#include "extension/testing/provider_fakes.h"

namespace veskar::testing {

std::vector<StoredToken> FakeCore::take_access_tokens(std::uint32_t max) {
  std::vector<StoredToken> out;
  while (!pool.empty() && out.size() < max) {
    out.push_back({SecretString(pool.back()), poolKeyId});
    pool.pop_back();
  }
  return out;
}

void FakeTokens::refill(const std::shared_ptr<TunnelCore>& core,
                        const std::optional<ValueDictionary>&, bool armWatchdog,
                        Completion completion) {
  if (immediate) {
    completion(*immediate);
    return;
  }
  if (inFlight() || (core && core->access_token_count() > 3)) {
    completion(Outcome::skipped());
    return;
  }
  ++requests;
  watchdogs.push_back(armWatchdog);
  open.push_back({core, armWatchdog, std::move(completion)});
}

void FakeTokens::answer(Outcome outcome, std::vector<std::string> tokens) {
  if (open.empty()) return;
  auto request = std::move(open.front());
  open.pop_front();
  if (request.core) request.core->add_access_tokens(std::move(tokens));
  queue_.async([request = std::move(request), outcome] { request.completion(outcome); });
}

}  // namespace veskar::testing
