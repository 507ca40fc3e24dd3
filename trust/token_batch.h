// The host's handle on one request for access tokens: builds the blinded request body once, then
// finalises the issuer's answer into a controller's token pool, all tokens or none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/core_interface.h"
#include "platform/result.h"
#include "trust/token_request.h"

namespace veskar {

class TokenBatch {
 public:
  // Largest batch; each token costs one blinding now and one verification at finalisation.
  static constexpr std::uint32_t kMaxCount = 100;

  // CoreError::Token "count must be 1..=100" (checked first, before the JSON), "issuer key json",
  // "issuer key" or "request encoding".
  static Result<std::shared_ptr<TokenBatch>, CoreError> create(std::string issuer_key_json,
                                                               std::uint32_t count);

  // The request body to send to the issuer; the same text before and after finalisation.
  std::string wire_request_json() const { return request_json_; }

  // Unblinds and verifies every signature of `response_json` and appends the tokens' header
  // values to the controller's pool. Returns how many were added. Fails with CoreError::Token
  // "batch already finalized", "response json", "signatures did not verify" or
  // "token encoding"; the batch is spent by the first call whatever its outcome.
  Result<std::uint32_t, CoreError> finalize_into(CoreController& controller,
                                                 std::string response_json);

  TokenBatch(std::string request_json, TokenRequest request)
      : request_json_(std::move(request_json)), pending_(std::move(request)) {}

 private:
  const std::string request_json_;
  std::mutex mutex_;  // guards pending_ only
  std::optional<TokenRequest> pending_;
};

}  // namespace veskar
