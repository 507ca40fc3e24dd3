/*
 * Checks the JSON form of the application's messages, the choice of reply, and the JSON form of
 * the usage counters. Tables of raw JSON texts feed the decoders, so each rule is tested on the
 * wire form, and round trips through encode cover the writing side. The reply tests decode first
 * and then apply the rule, the path a received message takes through both.
 */
#include "shared/tunnel_app_message.h"

#include <gtest/gtest.h>

#include "shared/session_usage.h"

namespace veskar {
namespace {

// Views the text without copying it, so the text must outlive the span; literals and the named
// strings below do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TunnelAppMessage, ReadingRules) {
  struct Row {
    const char* json;
    std::optional<TunnelAppMessage> want;
  };
  TunnelAppMessage killOff;
  // Set to false on purpose: a present false must stay distinct from an absent field, which is a
  // different message when compared.
  killOff.killSwitch = false;
  TunnelAppMessage statsOnly;
  statsOnly.stats = true;
  TunnelAppMessage relay;
  // An empty relay id is likewise kept as present and not turned into an absent one.
  relay.relayId = "";
  const Row rows[] = {
      {"{}", TunnelAppMessage{}},
      {R"({"killSwitch":false})", killOff},
      {R"({"stats":null,"relayId":null})", TunnelAppMessage{}},
      {R"({"stats":true,"other":[1,2]})", statsOnly},
      {R"({"relayId":""})", relay},
      {R"({"stats":"true"})", std::nullopt},
      {R"({"relayId":5})", std::nullopt},
      {R"({"secrets":"x"})", std::nullopt},
      {R"({"secrets":{"generation":1}})", std::nullopt},  // no dropTokens
      {R"({"snapshot":1})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TunnelAppMessage::decode(bytes(row.json)), row.want) << row.json;
  }
}

TEST(TunnelAppMessage, WritesOnlyPresentFields) {
  EXPECT_EQ(TunnelAppMessage{}.encode(), "{}");
  TunnelAppMessage m;
  m.killSwitch = false;
  EXPECT_EQ(m.encode(), R"({"killSwitch":false})");

  // Mixes true, false and one absent secret, so the round trip shows that false survives and that
  // the missing secret stays missing.
  TunnelAppMessage full{
      true,
      true,
      false,
      "r1",
      true,
      false,
      TunnelSecretsUpdate{7, SecretBytes(std::vector<std::uint8_t>{1, 2}), std::nullopt, true}};
  std::string text = full.encode();
  EXPECT_EQ(TunnelAppMessage::decode(bytes(text)), full);
  auto statsOnly = TunnelAppMessage::decode(bytes(R"({"stats":true,"zzz":1})"));
  ASSERT_TRUE(statsOnly);
  EXPECT_EQ(statsOnly->encode(), R"({"stats":true})");  // the unknown key is dropped
}

TEST(TunnelAppMessage, ReplyPrecedence) {
  struct Row {
    const char* json;
    TunnelReply want;
  } rows[] = {
      {R"({"stats":"true"})", TunnelReply::none},  // unreadable: no data
      {R"({"secrets":{"generation":2,"dropTokens":false},"snapshot":true})", TunnelReply::receipt},
      {R"({"snapshot":true,"stats":true})", TunnelReply::snapshot},
      {R"({"snapshot":false,"stats":true})", TunnelReply::usage},
      {R"({"killSwitch":true})", TunnelReply::none},
      {R"({"stats":false})", TunnelReply::none},
  };
  for (const auto& row : rows) {
    // An unreadable text decodes to nothing, and the rule turns that into no reply, as in the
    // first row.
    EXPECT_EQ(TunnelReplyRule::of(TunnelAppMessage::decode(bytes(row.json))), row.want) << row.json;
  }
}

TEST(SessionUsage, EmptinessAndJson) {
  // Packets alone do not count: 5 and 7 packets with zero bytes are still empty, while a single
  // received byte is not.
  EXPECT_TRUE((SessionUsage{0, 0, 5, 7}).isEmpty());
  EXPECT_FALSE((SessionUsage{0, 1, 0, 0}).isEmpty());
  EXPECT_TRUE(SessionUsage::zero().isEmpty());

  // A double cannot hold 2^64 - 1 or its neighbour exactly, so this round trip would fail if the
  // counters passed through floating point.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  SessionUsage big{kMax, kMax - 1, 1, 0};
  std::string text = big.encode();
  EXPECT_EQ(SessionUsage::decode(bytes(text)), big);

  // Each text spoils one field: missing, null, negative, fractional, one past the 64-bit maximum,
  // and a string.
  for (const char* bad :
       {R"({"txBytes":1,"rxBytes":2,"txPackets":3})",
        R"({"txBytes":1,"rxBytes":2,"txPackets":3,"rxPackets":null})",
        R"({"txBytes":-1,"rxBytes":2,"txPackets":3,"rxPackets":4})",
        R"({"txBytes":1.5,"rxBytes":2,"txPackets":3,"rxPackets":4})",
        R"({"txBytes":18446744073709551616,"rxBytes":2,"txPackets":3,"rxPackets":4})",
        R"({"txBytes":"1","rxBytes":2,"txPackets":3,"rxPackets":4})"}) {
    EXPECT_FALSE(SessionUsage::decode(bytes(bad))) << bad;
  }
  // Key order does not matter and the extra key is ignored; four different values would expose
  // swapped fields.
  EXPECT_EQ(
      SessionUsage::decode(bytes(R"({"rxPackets":4,"txPackets":3,"rxBytes":2,"txBytes":1,"x":0})")),
      (SessionUsage{1, 2, 3, 4}));
}

}  // namespace
}  // namespace veskar
