/*
 * Exercises the JSON form in both directions and the number conversions. One test writes a
 * dictionary holding each type and compares what is read back, another feeds texts that must be
 * refused, and the last pins down which accessors convert.
 */
#include "platform/value.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(Value, JsonFormKeepsEveryTypeApart) {
  // The "$odd" key forces the "$dict" wrapper here; "fake" below would read back as bytes if it
  // were written without one.
  ValueDictionary inner{{"$odd", Value("x")}, {"n", Value(1)}};
  ValueDictionary all{
      {"bool", Value(true)},
      {"int", Value(std::int64_t{-7})},
      {"double", Value(1.0)},
      {"string", Value("true")},
      {"data", Value(Bytes{0x00, 0xff})},
      {"array", Value(ValueArray{Value(false), Value("a")})},
      {"dict", Value(inner)},
      {"fake", Value(ValueDictionary{{"$data", Value("AA==")}})},
  };
  auto back = value_from_json(value_to_json(Value(all)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(all));
  const auto& d = *back->asDictionary();
  EXPECT_TRUE(d.at("bool").isBool());
  EXPECT_FALSE(d.at("bool").asInteger());
  EXPECT_TRUE(d.at("double").isDouble());
  EXPECT_TRUE(d.at("data").isData());
  EXPECT_EQ(d.at("string").asString() != nullptr, true);
  EXPECT_FALSE(d.at("data").asString());
  EXPECT_TRUE(d.at("fake").isDictionary());
}

TEST(Value, MalformedJsonIsRefused) {
  for (const char* text : {"", "null", "{\"a\":null}", "{\"$data\":\"A\"}", "{\"$data\":1}",
                           "{\"$dict\":[]}", "[1,", "{\"a\":1}x"}) {
    EXPECT_FALSE(value_from_json(text)) << text;
  }
  // Ten thousand levels is far past the parse guard's limit of 128, so the text is refused
  // although its brackets balance.
  std::string deep(10000, '[');
  EXPECT_FALSE(value_from_json(deep + std::string(10000, ']')));
}

TEST(Value, NumbersConvertButBooleansDoNot) {
  EXPECT_EQ(Value(2.9).asInteger(), 2);
  EXPECT_EQ(Value(3).asDouble(), 3.0);
  EXPECT_FALSE(Value(1).asBool());
  EXPECT_FALSE(Value(1e300).asInteger());
}

}  // namespace
}  // namespace veskar
