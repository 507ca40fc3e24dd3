// Pure rules of the token client (see token_exchange.h).
#include "extension/token_exchange.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "shared/token_cache.h"

namespace veskar::TokenExchange {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool isQuotaCode(std::string_view code) {
  return code == "token_quota_exceeded" || code == "rate_limited";
}

}  // namespace

std::optional<std::string> tokensURL(std::string_view baseURL) {
  const std::string text(trimBlanks(baseURL));
  // The scheme must be exactly "https" as written; the URL parser would lower-case it.
  if (text.rfind("https:", 0) != 0) return std::nullopt;
  // Without an authority ("https:///x", "https:x") there is no host, however a lenient parser
  // reads it.
  if (text.compare(6, 2, "//") != 0 || text.size() == 8 || text[8] == '/') return std::nullopt;
  Url url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto host = part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::string path = part(url.get(), CURLUPART_PATH).value_or("");
  if (path.empty() || path.back() != '/') path += '/';
  path += tokensPath;
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(url.get(), CURLUPART_URL);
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
