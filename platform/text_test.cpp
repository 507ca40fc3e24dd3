/*
 * Checks trimming against a table of inputs and expected results, then that malformed bytes at
 * either end survive trimming and fail validation.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\u00a0nbsp\u00a0", "nbsp"},
      {"\u3000ideographic\u3000", "ideographic"},
      {"\u2028\u2029\u202f\u205f\u1680\u0085 mixed \u2000\u200a", "mixed"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // U+200B is not White_Space
      {"\u00a0", ""},
      {"caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

TEST(Text, LeavesInvalidUtf8Alone) {
  // The space after 0xc2 is no continuation byte, so decoding fails at the front; at the back,
  // 0xa0 completes no sequence.
  std::string broken = "\xc2 x \xa0";  // a lone lead byte and a lone continuation byte
  EXPECT_EQ(trim_whitespace(broken), broken);
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_TRUE(is_valid_utf8("\u3000ok"));
}

}  // namespace
}  // namespace veskar
