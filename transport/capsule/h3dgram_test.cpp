// HTTP/3 datagram framing of IP packets.
#include "transport/capsule/h3dgram.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the framing against literal bytes in both directions, with ids on either side of 63, the
// largest one-byte varint.
TEST(H3Datagram, EncodesQuarterStreamIdAndContext) {
  const Bytes packet{0x45, 0x00, 0x01};
  EXPECT_EQ(h3dgram::encode_ip_packet(0, packet), (Bytes{0x00, 0x00, 0x45, 0x00, 0x01}));
  EXPECT_EQ(h3dgram::encode_ip_packet(100, packet), (Bytes{0x40, 0x64, 0x00, 0x45, 0x00, 0x01}));
}

TEST(H3Datagram, Decodes) {
  EXPECT_FALSE(h3dgram::decode(Bytes{}));
  EXPECT_FALSE(h3dgram::decode(Bytes{0x00}));
  // The id 100 is complete here, but the last 0x40 announces a two-byte context id and nothing
  // follows it.
  EXPECT_FALSE(h3dgram::decode(Bytes{0x40, 0x64, 0x40}));

  // Two ids with nothing after them still decode, to an empty payload.
  const Bytes empty_payload{0x00, 0x00};
  auto d = h3dgram::decode(empty_payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->quarter_stream_id, 0u);
  EXPECT_EQ(d->context_id, 0u);
  EXPECT_TRUE(d->payload.empty());

  const Bytes framed{0x40, 0x64, 0x01, 0xaa, 0xbb};
  d = h3dgram::decode(framed);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->quarter_stream_id, 100u);
  EXPECT_EQ(d->context_id, 1u);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), (Bytes{0xaa, 0xbb}));
}

}  // namespace
}  // namespace veskar
