// The token client's pure rules: inputs from the provider configuration, answers, back-offs and
// reasons.
#include "extension/token_exchange.h"

#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "shared/system_keychain_secrets.h"

namespace veskar {
namespace {

using Outcome = TokenSupply::Outcome;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(TokenExchangeTest, TokensURL) {
  struct Row {
    const char* base;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {"https://api.example", "https://api.example/v1/tokens"},
      {"https://api.example/", "https://api.example/v1/tokens"},
      {" \thttps://api.example:8443\t ", "https://api.example:8443/v1/tokens"},
      {"https://api.example/base", "https://api.example/base/v1/tokens"},
      {"https://api.example/base/", "https://api.example/base/v1/tokens"},
      {"https://127.0.0.1:4443", "https://127.0.0.1:4443/v1/tokens"},
      {"https://[fd00::1]:4443", "https://[fd00::1]:4443/v1/tokens"},
      {"http://api.example", std::nullopt},
      {"HTTPS://api.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:api.example", std::nullopt},
      {"\nhttps://api.example", std::nullopt},
      {"", std::nullopt},
      {"api.example", std::nullopt},
      {"https://api.example:443/", "https://api.example:443/v1/tokens"},
      {"https://api.example/base?region=eu#top", "https://api.example/base/v1/tokens?region=eu"},
      {"https://user:secret@api.example", std::nullopt},
      {"https://api.example:0", std::nullopt},
      {"https://api.example:65536", std::nullopt},
      {"https://api.example:", std::nullopt},
      {"https://api example", std::nullopt},
      {"https://[fd00::1", std::nullopt},
      {"https://[10.0.0.1]", std::nullopt},
      {"https://fd00::1", std::nullopt},
      {"https://-bad-.example", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(TokenExchange::tokensURL(row.base), row.url) << row.base;
}

TEST(TokenExchangeTest, IssuerKeysAreRewrittenWithSortedKeys) {
  EXPECT_EQ(
      TokenExchange::issuerKeys(
          R"([{"not_after":5,"key_id":"k1","public_key":"a/b+","class":"standard"},{"b":1,"a":[2]}])"),
      (std::vector<std::string>{
          R"({"class":"standard","key_id":"k1","not_after":5,"public_key":"a/b+"})",
          R"({"a":[2],"b":1})"}));
  EXPECT_EQ(TokenExchange::issuerKeys("[]"), std::vector<std::string>{});
  EXPECT_EQ(TokenExchange::issuerKeys(R"([{"a":1},2])"), std::nullopt);
  EXPECT_EQ(TokenExchange::issuerKeys(R"({"a":1})"), std::nullopt);
  EXPECT_EQ(TokenExchange::issuerKeys("not json"), std::nullopt);
}

TEST(TokenExchangeTest, InputsNeedEveryPart) {
  const SecretString credential(std::string("cred-1"));
  const ValueDictionary good{{"apiBaseURL", "https://api.example"},
                             {"issuerKeys", bytes(R"([{"key_id":"k"}])")}};
  const auto in = TokenSupply::inputs(good, credential);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->tokensURL, "https://api.example/v1/tokens");
  EXPECT_EQ(in->issuerKeys, std::vector<std::string>{R"({"key_id":"k"})"});
  EXPECT_EQ(in->credential, credential);

  struct Row {
    const char* name;
    std::optional<ValueDictionary> options;
    bool withCredential;
  };
  auto with = [&](const char* key, Value value) {
    auto copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  auto without = [&](const char* key) {
    auto copy = good;
    copy.erase(key);
    return copy;
  };
  const Row rows[] = {
      {"no configuration", std::nullopt, true},
      {"empty configuration", ValueDictionary{}, true},
      {"no credential", good, false},
      {"no base URL", without("apiBaseURL"), true},
      {"base URL not a string", with("apiBaseURL", bytes("https://api.example")), true},
      {"http base URL", with("apiBaseURL", "http://api.example"), true},
      {"no issuer keys", without("issuerKeys"), true},
      {"issuer keys as a string", with("issuerKeys", R"([{"key_id":"k"}])"), true},
      {"empty issuer key list", with("issuerKeys", bytes("[]")), true},
      {"issuer keys not objects", with("issuerKeys", bytes("[1]")), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TokenSupply::inputs(row.options,
                                  row.withCredential ? std::optional(credential) : std::nullopt),
              std::nullopt)
        << row.name;
  }
}

TEST(TokenExchangeTest, CredentialFromKeychain) {
  keychain::MemoryKeychain k;
  EXPECT_EQ(TokenSupply::currentCredential(k), std::nullopt);
  const std::string stored = " \n cred\xff-2\t\n";
  SystemKeychainSecrets::write(k, bytes(stored), "com.veskar.ios.token-credential");
  EXPECT_EQ(TokenSupply::currentCredential(k), SecretString(std::string("cred\xEF\xBF\xBD-2")));
  SystemKeychainSecrets::write(k, bytes(" \n"), "com.veskar.ios.token-credential");
  EXPECT_EQ(TokenSupply::currentCredential(k), std::nullopt);
}

TEST(TokenExchangeTest, AnswersOtherThanSuccess) {
  struct Row {
    long status;
    const char* body;
    bool nextKey;
    Outcome outcome;  // when not going on to the next key
  };
  const Row rows[] = {
      {400, R"({"error":"unknown_key_id"})", true, {}},
      {400, R"({"error":"key_expired"})", true, {}},
      {400, R"({"error":"class_mismatch","detail":1})", true, {}},
      {401, R"({"error":"key_expired"})", false, Outcome::refused("key_expired")},
      {400, R"({"error":"Key_Expired"})", false, Outcome::refused("Key_Expired")},
      {400, "", false, Outcome::refused("http_400")},
      {400, "<html>bad</html>", false, Outcome::refused("http_400")},
      {400, R"({"error":7})", false, Outcome::refused("http_400")},
      {400, R"(["error"])", false, Outcome::refused("http_400")},
      {429, R"({"error":"rate_limited"})", false, Outcome::refused("rate_limited")},
      {401, R"({"error":"unauthorized"})", false, Outcome::refused("unauthorized")},
      {302, "", false, Outcome::refused("http_302")},
      {503, R"({"error":"unavailable"} trailing)", false, Outcome::refused("http_503")},
  };
  for (const auto& row : rows) {
    const auto code = TokenExchange::errorCode(row.body);
    EXPECT_EQ(TokenExchange::triesNextKey(row.status, code), row.nextKey) << row.body;
    if (!row.nextKey) {
      EXPECT_EQ(TokenExchange::refusal(row.status, code), row.outcome) << row.body;
    }
  }
}

TEST(TokenExchangeTest, BackoffAndReason) {
  struct Row {
    std::optional<Outcome> outcome;
    double backoff;
    std::optional<std::string> reason;
  };
  const Row rows[] = {
      {std::nullopt, 0, "control_plane_unreachable"},
      {Outcome::added(16), 0, std::nullopt},
      {Outcome::added(std::nullopt), 0, std::nullopt},
      {Outcome::skipped(), 0, std::nullopt},
      {Outcome::unavailable(), 0, "not_provisioned"},
      {Outcome::transport(), 30, "control_plane_unreachable"},
      {Outcome::refused("token_quota_exceeded"), 600, "token_quota"},
      {Outcome::refused("rate_limited"), 600, "token_quota"},
      {Outcome::refused("unauthorized"), 900, "device_not_registered"},
      {Outcome::refused("no_issuer_key"), 900, "account_service_unavailable"},
      {Outcome::refused("bad_response"), 900, "account_service_unavailable"},
      {Outcome::refused("http_500"), 900, "account_service_unavailable"},
  };
  for (const auto& row : rows) {
    if (row.outcome) {
      EXPECT_EQ(TokenExchange::backoff(*row.outcome), row.backoff);
    }
    EXPECT_EQ(TokenSupply::reason(row.outcome), row.reason);
  }
}

}  // namespace
}  // namespace veskar
