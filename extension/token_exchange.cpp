// Pure rules of the token client (see token_exchange.h).
#include "extension/token_exchange.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "extension/https_target.h"
#include "platform/text.h"
#include "shared/token_cache.h"

namespace veskar::TokenExchange {
namespace {

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool isQuotaCode(std::string_view code) {
  return code == "token_quota_exceeded" || code == "rate_limited";
}

}  // namespace

std::optional<std::string> tokensURL(std::string_view baseURL) {
  auto target = HttpsTarget::parse(trimBlanks(baseURL));
  if (!target) return std::nullopt;
  if (target->path.back() != '/') target->path += '/';
  target->path += tokensPath;
  return target->url();
}

std::optional<std::vector<std::string>> issuerKeys(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& item : doc) {
    if (!item.is_object()) return std::nullopt;
    // nlohmann's objects are ordered maps, so dump() writes the keys sorted.
    keys.push_back(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return keys;
}

std::optional<SecretString> credential(std::span<const std::uint8_t> stored) {
  std::string text = utf8_lossy(stored);
  SecretString trimmed(trim_whitespace(text));
  secure_clear(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> errorCode(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("error");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool triesNextKey(long status, const std::optional<std::string>& code) {
  return status == 400 && code &&
         (*code == "unknown_key_id" || *code == "key_expired" || *code == "class_mismatch");
}

TokenSupply::Outcome refusal(long status, const std::optional<std::string>& code) {
  if (code) return TokenSupply::Outcome::refused(*code);
  return TokenSupply::Outcome::refused("http_" + std::to_string(status));
}

double backoff(const TokenSupply::Outcome& outcome) {
  using Case = TokenSupply::Outcome::Case;
  switch (outcome.kind) {
    case Case::transport:
      return transportBackoff;
    case Case::refused:
      return isQuotaCode(outcome.code) ? quotaBackoff : refusalBackoff;
    default:
      return 0;
  }
}

std::optional<std::string> reason(const std::optional<TokenSupply::Outcome>& outcome) {
  using Case = TokenSupply::Outcome::Case;
  if (!outcome) return "control_plane_unreachable";
  switch (outcome->kind) {
    case Case::added:
    case Case::skipped:
      return std::nullopt;
    case Case::unavailable:
      return "not_provisioned";
    case Case::transport:
      return "control_plane_unreachable";
    case Case::refused:
      if (isQuotaCode(outcome->code)) return "token_quota";
      if (outcome->code == "unauthorized") return "device_not_registered";
      return "account_service_unavailable";
  }
  return std::nullopt;
}

}  // namespace veskar::TokenExchange
