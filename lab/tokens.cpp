// Lab token minting and the relay's token check.
#include "lab/tokens.h"

#include <nlohmann/json.hpp>

#include "core/token_header.h"
#include "trust/issue_tokens.h"
#include "trust/token_request.h"

namespace veskar::lab {

// Runs the whole issuance exchange in one call, each step feeding the next: key record, request
// for `count` tokens, issuer answer, finalised tokens, header values. It is all or nothing: the
// first failing step returns an error naming that step, and no partial list gets out.
Result<std::vector<SecretString>, std::string> mint_tokens(const testing::TestIssuer& issuer,
                                                           std::size_t count) {
  auto key = read_issuer_key(issuer.issuer_key_json());
  if (!key) return err("issuer key: " + key.error().description);
  auto request = TokenRequest::create(*key, count);
  if (!request) return err("token request: " + request.error().reason);
  auto body = write_issue_tokens_request(request->wire_request());
  if (!body) return err(std::string("token request encoding"));
  auto answer = issuer.respond(*body);
  if (!answer) return err(std::string("issuer refused the request"));
  auto response = read_issue_tokens_response(*answer);
  if (!response) return err("issuer answer: " + response.error().description);
  // Finalising consumes the request, so it has to come after the wire form was written and the
  // issuer has answered.
  auto tokens = std::move(request).value().finalize(response->blind_signatures);
  if (!tokens) return err("finalisation: " + tokens.error().reason);
  std::vector<SecretString> out;
  for (const auto& token : *tokens) {
    auto header = auth::encode_header(token);
    if (!header) return err(std::string("token encoding"));
    out.emplace_back(std::move(header).value());
  }
  return out;
}

// One bad record fails the whole array, while an empty array succeeds with no keys.
Result<std::vector<IssuerKey>, std::string> read_issuer_keys(std::string_view json) {
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return err(std::string("not a JSON array"));
  std::vector<IssuerKey> keys;
  for (const auto& item : doc) {
    auto key = read_issuer_key(item.dump());
    if (!key) return err("issuer key: " + key.error().description);
    keys.push_back(std::move(key).value());
  }
  return keys;
}

Result<std::shared_ptr<TokenSpendCheck>, std::string> TokenSpendCheck::create(
    const std::vector<IssuerKey>& keys) {
  auto verifier = TokenVerifier::create(keys);
  if (!verifier) return err(verifier.error());
  return std::shared_ptr<TokenSpendCheck>(new TokenSpendCheck(std::move(verifier).value()));
}

// Verification runs before the lock is taken, and a header that fails it leaves no trace in
// `spent_`.
bool TokenSpendCheck::accept(std::string_view header_value) {
  auto token = verifier_.verify(header_value);
  if (!token) return false;
  std::lock_guard lock(mutex_);
  // Looking up and recording the nonce is one step under the lock, so of two threads presenting
  // the same token exactly one gets true.
  return spent_.insert(token->nonce).second;
}

}  // namespace veskar::lab
