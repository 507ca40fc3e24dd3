#include "platform/base64.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace veskar {
namespace {

struct Case {
  const char* text;
  const char* hex;  // nullptr: refused
};

TEST(Base64, StandardAlphabetIsCanonical) {
  const Case cases[] = {
      {"", ""},
      {"Zg==", "66"},
      {"Zm8=", "666f"},
      {"Zm9v", "666f6f"},
      {"+/8=", "fbff"},
      {"Zg=", nullptr},     // short padding
      {"Zg", nullptr},      // padding missing
      {"Zg===", nullptr},   // extra padding
      {"Zh==", nullptr},    // non-zero tail bits
      {"Zm9=", nullptr},    // non-zero tail bits
      {"Zm 9v", nullptr},   // stray space
      {"Zm9v\n", nullptr},  // trailing newline
      {"-_8=", nullptr},    // URL alphabet
      {"Zg==Zg==", nullptr},
      {"\xad+/8", nullptr},  // a byte above 0x7f
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(hex_encode(*got), c.hex) << c.text;
      EXPECT_EQ(base64_encode(*got), c.text);
    }
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  const Case cases[] = {
      {"", ""},       {"Zg", "66"},       {"Zm8", "666f"}, {"-_8", "fbff"},
      {"Zg==", nullptr},  // padding is not allowed
      {"Zh", nullptr},    // non-zero tail bits
      {"+/8", nullptr},   // standard alphabet
      {"Z", nullptr},     // impossible length
      {"\xad-0", nullptr},  // a byte above 0x7f
  };
  for (const auto& c : cases) {
    auto got = base64url_decode(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(hex_encode(*got), c.hex) << c.text;
      EXPECT_EQ(base64url_encode(*got), c.text);
    }
  }
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hex_decode("00ff7F").value(), (std::vector<std::uint8_t>{0x00, 0xff, 0x7f}));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace veskar
