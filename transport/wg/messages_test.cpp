/*
 * Checks how parse_message sorts datagrams by type byte, size and reserved bytes, and how it reads
 * their header fields. Both tests build their input with a filler helper: the first runs a table
 * of good and bad datagrams, the second writes fields with the store helpers and reads them back
 * through the views. The parser decrypts nothing, so the sealed parts can be filler.
 */
#include "transport/wg/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace veskar::wg {
namespace {

std::vector<std::uint8_t> message(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0xee);
  if (size >= 4) out[0] = type, out[1] = out[2] = out[3] = 0;
  return out;
}

TEST(ParseMessage, ClassifiesByTypeAndExactSize) {
  // kind: index into the Message variant, or -1 for not a WireGuard message.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int kind;
  } cases[] = {
      {"initiation", message(1, kInitiationSize), 0},
      {"initiation short", message(1, kInitiationSize - 1), -1},
      {"initiation long", message(1, kInitiationSize + 1), -1},
      {"response", message(2, kResponseSize), 1},
      {"response as initiation size", message(2, kInitiationSize), -1},
      {"cookie reply", message(3, kCookieReplySize), 2},
      {"cookie reply long", message(3, kCookieReplySize + 1), -1},
      {"keepalive", message(4, kDataOverhead), 3},
      {"data", message(4, kDataOverhead + 1280), 3},
      {"data without tag", message(4, kDataOverhead - 1), -1},
      {"type 0", message(0, kDataOverhead), -1},
      {"type 5", message(5, kDataOverhead), -1},
      {"empty", {}, -1},
      {"header only", message(4, 4), -1},
      {"reserved byte set",
       [] {
         auto m = message(4, 64);
         m[2] = 1;
         return m;
       }(),
       -1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message(c.bytes);
    // A refused datagram maps to -1, so both outcomes compare as one number.
    EXPECT_EQ(parsed ? static_cast<int>(parsed->index()) : -1, c.kind) << c.name;
  }
}

TEST(ParseMessage, ReadsLittleEndianFields) {
  auto data = message(4, kDataOverhead + 16);
  store_le32(data.data() + 4, 0x01020304);
  store_le64(data.data() + 8, 0x1122334455667788ULL);
  auto parsed = parse_message(data);
  ASSERT_TRUE(parsed);
  const auto& view = std::get<DataView>(*parsed);
  EXPECT_EQ(view.receiver, 0x01020304u);
  EXPECT_EQ(view.counter, 0x1122334455667788ULL);
  // 16 payload bytes + 16 tag bytes; the 16-byte header is not part of this span.
  EXPECT_EQ(view.encrypted.size(), 32u);

  auto response = message(2, kResponseSize);
  store_le32(response.data() + 4, 7);
  store_le32(response.data() + 8, 9);
  const auto r = std::get<ResponseView>(*parse_message(response));
  EXPECT_EQ(r.sender, 7u);
  EXPECT_EQ(r.receiver, 9u);
  // Equal pointers show that the view refers to the datagram at offset 12 and holds no copy.
  EXPECT_EQ(r.ephemeral.data(), response.data() + 12);
}

}  // namespace
}  // namespace veskar::wg
