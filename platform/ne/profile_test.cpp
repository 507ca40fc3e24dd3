// Profiles through their typed JSON form: every type stays apart, malformed records are refused.
#include "platform/ne/profile.h"

#include <gtest/gtest.h>

namespace veskar::ne {
namespace {

// Fills a profile with values that are easily confused and sends it through profile_to_value(),
// value_to_json() and the two functions that lead back. The refusal test starts from the same
// sample and spoils one entry at a time, so a refusal can only come from that entry. The on-demand
// test builds its own profiles from flags and rules.
Profile sample() {
  Profile p;
  p.identifier = "3F2A";
  p.localizedDescription = "VESKAR";
  p.isEnabled = true;
  p.isOnDemandEnabled = true;
  p.onDemandRules = {OnDemandRule{}};
  p.revision = 7;
  TunnelProtocol proto;
  proto.providerBundleIdentifier = "com.veskar.ios.tunnel";
  proto.serverAddress = "VESKAR";
  proto.includeAllNetworks = true;
  proto.providerConfiguration["killSwitch"] = Value(true);
  proto.providerConfiguration["count"] = Value(1);
  // Bytes that read as an empty JSON array if they are taken for text.
  proto.providerConfiguration["relays"] = Value(Bytes{'[', ']'});
  // The text "1" stands beside the integer 1 and the boolean true, so a loose conversion between
  // them shows up.
  proto.providerConfiguration["relayId"] = Value("1");
  proto.providerConfiguration["$odd"] = Value(2.5);
  p.protocolConfiguration = proto;
  return p;
}

TEST(ProfileTest, TypedRoundTripThroughJsonKeepsBoolIntegerDataAndStringApart) {
  Profile p = sample();
  auto text = value_to_json(profile_to_value(p));
  auto back = value_from_json(text);
  ASSERT_TRUE(back);
  auto read = profile_from_value(*back);
  ASSERT_TRUE(read);
  // Compares the whole profile, including the 2.5 under a key that starts with a dollar sign,
  // which is not checked by type below.
  EXPECT_EQ(*read, p);
  const auto& config = read->protocolConfiguration->providerConfiguration;
  EXPECT_TRUE(config.at("killSwitch").isBool());
  EXPECT_TRUE(config.at("count").isInteger());
  EXPECT_TRUE(config.at("relays").isData());
  EXPECT_TRUE(config.at("relayId").isString());
}

TEST(ProfileTest, RefusesRecordsWithWrongTypesOrUnknownNames) {
  struct Row {
    const char* name;
    const char* key;
    Value value;
  };
  const Row rows[] = {
      {"kind unknown", "kind", Value("vpn")},
      {"kind missing", nullptr, Value()},
      {"enabled as number", "isEnabled", Value(1)},
      {"revision negative", "revision", Value(-1)},
      {"revision as text", "revision", Value("7")},
      {"rules not a list", "onDemandRules", Value("connect")},
      {"rule action unknown", "onDemandRules",
       Value(ValueArray{Value(ValueDictionary{{"action", Value("always")}})})},
      {"protocol not a dictionary", "protocolConfiguration", Value(true)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = profile_to_value(sample());
    auto d = *v.asDictionary();
    // A null key marks the row that removes "kind" instead of replacing a value.
    if (row.key == nullptr) {
      d.erase("kind");
    } else {
      d[row.key] = row.value;
    }
    EXPECT_FALSE(profile_from_value(Value(d)));
  }
}

TEST(ProfileTest, OnDemandConnectNeedsEnabledOnDemandAndAConnectRule) {
  struct Row {
    const char* name;
    bool enabled, onDemand;
    std::vector<OnDemandRule> rules;
    bool wants;
  };
  // The first row meets all conditions and each later row breaks one. A default OnDemandRule
  // connects, so in the last row only the disconnect rule placed before it makes the difference:
  // the order of the rules counts.
  const Row rows[] = {
      {"connect rule", true, true, {OnDemandRule{}}, true},
      {"profile disabled", false, true, {OnDemandRule{}}, false},
      {"on-demand off", true, false, {OnDemandRule{}}, false},
      {"no rules", true, true, {}, false},
      {"disconnect first",
       true,
       true,
       {OnDemandRule{OnDemandAction::disconnect, InterfaceTypeMatch::any}, OnDemandRule{}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Profile p;
    p.isEnabled = row.enabled;
    p.isOnDemandEnabled = row.onDemand;
    p.onDemandRules = row.rules;
    EXPECT_EQ(wants_on_demand_connect(p), row.wants);
  }
}

}  // namespace
}  // namespace veskar::ne
