// The token issuance exchange with the account service: the request body the client sends and
// the issuer's answer, with their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/result.h"

namespace veskar {

struct IssueTokensRequest {
  TokenClass class_ = TokenClass::standard;
  std::string key_id;
  std::vector<std::string> blinded_messages;  // standard Base64, in token order
  bool operator==(const IssueTokensRequest&) const = default;
};

struct IssueTokensResponse {
  std::vector<std::string> blind_signatures;  // standard Base64, in the order requested
  bool operator==(const IssueTokensResponse&) const = default;
};

// Compact JSON, keys class, key_id, blinded_messages; nullopt if a text is not valid UTF-8.
std::optional<std::string> write_issue_tokens_request(const IssueTokensRequest& request);

// An object whose "blind_signatures" (required, once) is an array of strings; other keys are
// skipped and only white space may follow.
Result<IssueTokensResponse, RecordError> read_issue_tokens_response(std::string_view json);

}  // namespace veskar
