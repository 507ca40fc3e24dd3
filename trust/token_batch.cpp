// Token batches: every failure is reported as CoreError::Token with a fixed reason; the finer
// reasons of the token code stay inside.
#include "trust/token_batch.h"

#include <limits>

#include "core/token_header.h"
#include "platform/secret.h"

namespace veskar {
namespace {

// Gives each failure in this file the same kind, so callers tell failures apart by the reason text
// alone.
CoreError token_error(std::string reason) {
  return CoreError{CoreError::Token, std::move(reason)};
}

void wipe(std::vector<AccessToken>& tokens) {
  for (auto& t : tokens) wipe_token(t);
}

}  // namespace

Result<std::shared_ptr<TokenBatch>, CoreError> TokenBatch::create(std::string issuer_key_json,
                                                                  std::uint32_t count) {
  if (count < 1 || count > kMaxCount) return err(token_error("count must be 1..=100"));
  auto issuer = read_issuer_key(issuer_key_json);
  if (!issuer) return err(token_error("issuer key json"));
  auto request = TokenRequest::create(*issuer, count);
  if (!request) return err(token_error("issuer key"));
  // Serialised while the request still holds its blinded messages. Finalisation empties the
  // request, so the batch keeps this text rather than rebuilding it on demand.
  auto json = write_issue_tokens_request(request->wire_request());
  if (!json) return err(token_error("request encoding"));
  return std::make_shared<TokenBatch>(std::move(*json), std::move(request).value());
}

Result<std::uint32_t, CoreError> TokenBatch::finalize_into(CoreController& controller,
                                                           std::string response_json) {
  std::optional<TokenRequest> request;
  {
    // Only the swap needs the lock. Of two racing calls, one takes the request and the other finds
    // an empty optional, while the slow verification runs outside the lock.
    std::lock_guard lock(mutex_);
    request.swap(pending_);
  }
  if (!request) return err(token_error("batch already finalized"));

  auto response = read_issue_tokens_response(response_json);
  if (!response) return err(token_error("response json"));

  auto tokens = std::move(*request).finalize(response->blind_signatures);
  request.reset();
  if (!tokens) return err(token_error("signatures did not verify"));

  std::vector<std::string> header_values;
  header_values.reserve(tokens->size());
  // All headers are encoded before the controller is touched, so a failure on a later token leaves
  // the pool as it was. The headers built so far carry token secrets too and are cleared on that
  // path.
  for (const auto& token : *tokens) {
    auto header = auth::encode_header(token);
    if (!header) {
      for (auto& h : header_values) secure_clear(h);
      wipe(*tokens);
      return err(token_error("token encoding"));
    }
    header_values.push_back(std::move(header).value());
  }
  wipe(*tokens);
  // Read before the move below, after which the vector's size can't be relied on.
  const auto added = header_values.size();
  controller.add_access_tokens(std::move(header_values));
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(added, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace veskar
