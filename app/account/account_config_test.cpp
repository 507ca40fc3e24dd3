#include "app/account/account_config.h"

#include <gtest/gtest.h>

#include "app/account/testing/account_test_support.h"

namespace veskar {
namespace {

AccountConfig configOf(std::optional<Value> url, std::optional<Value> key) {
  return AccountConfig::fromValues([&](std::string_view k) -> std::optional<Value> {
    if (k == AccountConfig::kBaseURLKey) return url;
    if (k == AccountConfig::kDirectoryKeyKey) return key;
    return std::nullopt;
  });
}

TEST(AccountConfig, BaseURLPolicy) {
  struct Row {
    std::optional<Value> value;
    const char* want;  // nullptr: refused
  };
  const Row rows[] = {
      {Value("https://acct.example/api/"), "https://acct.example/api/"},
      {Value(" \thttps://acct.example:8443/x?q=1\t "), "https://acct.example:8443/x?q=1"},
      {Value("https://acct.example\n"), nullptr},
      {Value("\nhttps://acct.example"), nullptr},
      {Value("http://acct.example"), nullptr},
      {Value("http://localhost"), nullptr},
      {Value("HTTPS://acct.example"), nullptr},
      {Value("https://"), nullptr},
      {Value("https:///path"), nullptr},
      {Value("acct.example/v1"), nullptr},
      {Value("ftp://acct.example"), nullptr},
      {Value("https://acct example"), nullptr},
      {Value(""), nullptr},
      {Value(42), nullptr},
      {Value(ValueDictionary{{"u", Value("https://acct.example")}}), nullptr},
      {std::nullopt, nullptr},
  };
  for (const Row& r : rows) {
    const auto config = configOf(r.value, std::nullopt);
    const std::string name = r.value ? value_to_json(*r.value) : "missing";
    if (r.want) {
      ASSERT_TRUE(config.baseURL) << name;
      EXPECT_EQ(config.baseURL->toString().toStdString(), r.want) << name;
    } else {
      EXPECT_FALSE(config.baseURL) << name;
    }
  }
}

TEST(AccountConfig, DirectoryKey) {
  const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Row {
    std::optional<Value> value;
    bool want;
  };
  const Row rows[] = {
      {Value(k32), true},
      {Value(" " + k32 + "\t"), true},
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},  // 31 bytes
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},  // 33 bytes
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"), false},   // base64url, no padding
      {Value("not base64!"), false},
      {Value(Bytes(32, 1)), false},  // data, not text
      {std::nullopt, false},
  };
  for (const Row& r : rows) {
    const auto config = configOf(std::nullopt, r.value);
    EXPECT_EQ(config.directoryPublicKey.has_value(), r.want)
        << (r.value ? value_to_json(*r.value) : "missing");
    if (r.want) {
      EXPECT_EQ(config.directoryPublicKey->size(), 32);
    }
  }
}

}  // namespace
}  // namespace veskar
