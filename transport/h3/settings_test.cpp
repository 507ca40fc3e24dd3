// SETTINGS: what we announce, and the peer's SETTINGS refused or accepted.
#include "transport/h3/settings.h"

#include <gtest/gtest.h>

namespace veskar::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares our SETTINGS frame byte for byte, then runs decode_settings over accepted and refused
// payloads. The exact bytes fix the order of the settings as well as their values, so reordering
// the writes in encode_settings_frame fails here. The decoded result is compared as a whole
// Settings, which also covers the fields that were not sent.
TEST(H3Settings, OursAnnounceNoTableExtendedConnectAndDatagrams) {
  Bytes frame = encode_settings_frame(local_settings());
  // type 0x04, length 8, then 0x01=0, 0x08=1, 0x33=1 (0x33 takes a one-byte varint).
  EXPECT_EQ(frame, (Bytes{0x04, 0x06, 0x01, 0x00, 0x08, 0x01, 0x33, 0x01}));
  // Skips the type and the length, one byte each, because decode_settings takes the payload alone.
  auto back = decode_settings(std::span<const std::uint8_t>(frame).subspan(2));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, local_settings());
}

TEST(H3Settings, PeerSettingsTable) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<ErrorCode> error;
  };
  // The grease row's first byte starts with the bits 10, which makes a four-byte varint: 80 00 00
  // 21 is identifier 0x21 in a longer form, and the last 0x00 is its value. The duplicate row
  // repeats a valid pair, so only the repetition can be at fault.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"unknown id ignored", {0x21, 0x05}, std::nullopt},
      {"grease id ignored", {0x80, 0x00, 0x00, 0x21, 0x00}, std::nullopt},
      {"duplicate", {0x33, 0x01, 0x33, 0x01}, ErrorCode::SettingsError},
      {"http2 push", {0x02, 0x00}, ErrorCode::SettingsError},
      {"http2 window", {0x04, 0x00}, ErrorCode::SettingsError},
      {"datagram 2", {0x33, 0x02}, ErrorCode::SettingsError},
      {"connect 2", {0x08, 0x02}, ErrorCode::SettingsError},
      {"truncated", {0x33}, ErrorCode::FrameError},
  };
  for (const auto& c : cases) {
    auto r = decode_settings(c.payload);
    EXPECT_EQ(r.ok(), !c.error) << c.name;
    if (!r.ok() && c.error) {
      EXPECT_EQ(r.error().code, *c.error) << c.name;
    }
  }
  // Mixes varint lengths: 0x40 0x64 is a two-byte 100 and 0x44 0x00 a two-byte 1024. The datagram
  // setting is left out, so it has to stay off.
  auto full = decode_settings(Bytes{0x01, 0x40, 0x64, 0x06, 0x44, 0x00, 0x08, 0x01});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->qpack_max_table_capacity, 100u);
  EXPECT_EQ(full->max_field_section_size, 1024u);
  EXPECT_TRUE(full->enable_connect_protocol);
  EXPECT_FALSE(full->h3_datagram);
}

}  // namespace
}  // namespace veskar::h3
