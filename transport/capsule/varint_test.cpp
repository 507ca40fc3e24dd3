// Variable-length integers against the RFC 9000 appendix A.1 examples and the clamping rule.
#include "transport/capsule/varint.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs tables of values and bytes through the vector encode() and through decode(), including
// values too large to carry and input that stops early.
TEST(Varint, EncodesRfcExamplesAndClamps) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The last two rows exceed kMax and give the same bytes as kMax: 62 value bits set under the
  // prefix 0xc0.
  const Case cases[] = {
      {37, {0x25}},
      {15293, {0x7b, 0xbd}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {varint::kMax, Bytes(8, 0xff)},
      {varint::kMax + 1, Bytes(8, 0xff)},
      {UINT64_MAX, Bytes(8, 0xff)},
  };
  for (const auto& c : cases) {
    Bytes out;
    varint::encode(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(Varint, DecodesAnyLengthAndReportsShortInput) {
  struct Case {
    Bytes bytes;
    std::optional<varint::Decoded> want;
  };
  // The spare 0xaa after the four-byte integer must count in neither value nor length. The last
  // row announces eight bytes but holds seven.
  const Case cases[] = {
      {{0x25}, varint::Decoded{37, 1}},
      {{0x40, 0x25}, varint::Decoded{37, 2}},  // non-minimal form accepted
      {{0x9d, 0x7f, 0x3e, 0x7d, 0xaa}, varint::Decoded{494878333, 4}},
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, varint::Decoded{151288809941952652ull, 8}},
      {{}, std::nullopt},
      {{0x40}, std::nullopt},
      {{0xc0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(varint::decode(c.bytes), c.want);
}

}  // namespace
}  // namespace veskar
