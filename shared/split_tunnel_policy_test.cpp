/*
 * Checks that a split-tunnel policy survives the trip to JSON and back, that malformed input is
 * refused as a whole, and that the two lookup functions accept a policy only in their own carrier.
 * The encoding test compares exact text, so key order and spacing are part of what it protects.
 * Decoding runs from a table of JSON texts and expected results, and the usability test reuses
 * encoded policies as configuration data and as Base64 message text.
 */
#include "shared/split_tunnel_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "platform/base64.h"

namespace veskar {
namespace {

using M = SplitTunnelMode;
using S = SplitTunnelStrategy;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(SplitTunnelPolicy, EncodesCompactInFieldOrderAndOmitsAbsentTeam) {
  // One app lacks a team and the other has one, so a single expected text shows the key both left
  // out and written between its neighbours.
  SplitTunnelPolicy policy{M::exceptSelected,
                           S::bypassViaPhysical,
                           {{"org.example.browser", std::nullopt, "/opt/browser"},
                            {"org.example.mail", "TEAM1", "/usr/lib/mail"}}};
  EXPECT_EQ(text(policy.encoded()),
            R"({"mode":"exceptSelected","strategy":"bypassViaPhysical","apps":[)"
            R"({"bundleID":"org.example.browser","bundlePath":"/opt/browser"},)"
            R"({"bundleID":"org.example.mail","teamID":"TEAM1","bundlePath":"/usr/lib/mail"}]})");
  // The round trip also shows that the omitted teamID comes back as nullopt and not as an empty
  // string.
  EXPECT_EQ(SplitTunnelPolicy::decode(policy.encoded()), policy);
  // An empty list must still be written as "apps":[], since decode refuses a policy without that
  // key.
  SplitTunnelPolicy empty{M::onlySelected, S::tunnelViaBinding, {}};
  EXPECT_EQ(text(empty.encoded()),
            R"({"mode":"onlySelected","strategy":"tunnelViaBinding","apps":[]})");
  EXPECT_EQ(SplitTunnelPolicy::decode(empty.encoded()), empty);
}

TEST(SplitTunnelPolicy, DecodeTable) {
  // These two differ only in nullopt against "", so a decoder that merged the two cases would fail
  // one of the rows below.
  const SplitTunnelApp noTeam{"a.b", std::nullopt, "/p"};
  const SplitTunnelApp emptyTeam{"a.b", "", "/p"};
  struct Row {
    const char* name;
    const char* json;
    // nullopt means the decode must fail; no partly filled policy is accepted.
    std::optional<SplitTunnelPolicy> want;
  } rows[] = {
      {"keys in any order, extras ignored",
       R"({"x":1,"apps":[{"bundlePath":"/p","more":[],"bundleID":"a.b"}],"strategy":"bypassViaPhysical","mode":"onlySelected"})",
       SplitTunnelPolicy{M::onlySelected, S::bypassViaPhysical, {noTeam}}},
      {"null team reads as absent",
       R"({"mode":"exceptSelected","strategy":"bypassViaPhysical","apps":[{"bundleID":"a.b","teamID":null,"bundlePath":"/p"}]})",
       SplitTunnelPolicy{M::exceptSelected, S::bypassViaPhysical, {noTeam}}},
      {"empty team stays empty",
       R"({"mode":"exceptSelected","strategy":"bypassViaPhysical","apps":[{"bundleID":"a.b","teamID":"","bundlePath":"/p"}]})",
       SplitTunnelPolicy{M::exceptSelected, S::bypassViaPhysical, {emptyTeam}}},
      {"mode case differs", R"({"mode":"OnlySelected","strategy":"bypassViaPhysical","apps":[]})",
       std::nullopt},
      {"strategy case differs",
       R"({"mode":"onlySelected","strategy":"bypassviaphysical","apps":[]})", std::nullopt},
      {"mode missing", R"({"strategy":"bypassViaPhysical","apps":[]})", std::nullopt},
      {"mode null", R"({"mode":null,"strategy":"bypassViaPhysical","apps":[]})", std::nullopt},
      {"apps missing", R"({"mode":"onlySelected","strategy":"bypassViaPhysical"})", std::nullopt},
      {"apps not an array", R"({"mode":"onlySelected","strategy":"bypassViaPhysical","apps":{}})",
       std::nullopt},
      {"app without path",
       R"({"mode":"onlySelected","strategy":"bypassViaPhysical","apps":[{"bundleID":"a.b"}]})",
       std::nullopt},
      {"team of the wrong type",
       R"({"mode":"onlySelected","strategy":"bypassViaPhysical","apps":[{"bundleID":"a.b","teamID":5,"bundlePath":"/p"}]})",
       std::nullopt},
      {"bundle id of the wrong type",
       R"({"mode":"onlySelected","strategy":"bypassViaPhysical","apps":[{"bundleID":1,"bundlePath":"/p"}]})",
       std::nullopt},
      {"not an object", R"([])", std::nullopt},
      {"not JSON", R"({"mode":)", std::nullopt},
  };
  // The row name is printed on a mismatch, as the line number is the same for every row.
  for (const auto& row : rows)
    EXPECT_EQ(SplitTunnelPolicy::decode(bytes(row.json)), row.want) << row.name;
}

TEST(SplitTunnelPolicy, EqualityAndHashCoverEveryFieldAndOrder) {
  SplitTunnelApp a{"a", std::nullopt, "/a"}, b{"b", "T", "/b"};
  // An absent team and an empty one are different apps, although both hold no visible text.
  EXPECT_NE((SplitTunnelApp{"a", std::nullopt, "/a"}), (SplitTunnelApp{"a", "", "/a"}));
  // The same two apps in another order make a different policy, because the vector is compared
  // element by element.
  EXPECT_NE((SplitTunnelPolicy{M::onlySelected, S::bypassViaPhysical, {a, b}}),
            (SplitTunnelPolicy{M::onlySelected, S::bypassViaPhysical, {b, a}}));
  // Four entries go in and a appears twice, so three remain. The set relies on the hash and
  // equality together: equal apps must hash alike for the repeat to be dropped.
  std::unordered_set<SplitTunnelApp> set{a, b, SplitTunnelApp{"a", "", "/a"}, a};
  EXPECT_EQ(set.size(), 3u);
}

TEST(SplitTunnelPolicy, UsablePolicyRule) {
  SplitTunnelPolicy bypass{M::onlySelected, S::bypassViaPhysical, {}};
  SplitTunnelPolicy binding{M::onlySelected, S::tunnelViaBinding, {}};
  // Wraps one value under the configuration key, so the cases below differ only in the value's
  // type and content.
  auto config = [](Value v) {
    return std::optional<ValueDictionary>{{{SplitTunnelPolicy::configurationKey, std::move(v)}}};
  };
  EXPECT_EQ(SplitTunnelPolicy::usableFromConfiguration(config(Value(bypass.encoded()))), bypass);
  // The very JSON accepted above is refused when it arrives as a string, because this path asks
  // for data.
  EXPECT_FALSE(SplitTunnelPolicy::usableFromConfiguration(config(Value(text(bypass.encoded())))));
  // This policy decodes without fault and is turned down for its strategy alone.
  EXPECT_FALSE(SplitTunnelPolicy::usableFromConfiguration(config(Value(binding.encoded()))));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromConfiguration(std::nullopt));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromConfiguration(ValueDictionary{}));

  Value message(base64_encode(bypass.encoded()));
  EXPECT_EQ(SplitTunnelPolicy::usableFromMessageValue(&message), bypass);
  // The carrier rule is reversed for messages: raw data, which the configuration path accepts, has
  // no string form here and is refused.
  Value raw(bypass.encoded());
  // The brace and the space lie outside the Base64 alphabet, so this fails before any JSON is
  // parsed.
  Value notBase64(std::string("{not base64"));
  Value bindingMessage(base64_encode(binding.encoded()));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromMessageValue(&raw));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromMessageValue(&notBase64));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromMessageValue(&bindingMessage));
  EXPECT_FALSE(SplitTunnelPolicy::usableFromMessageValue(nullptr));
}

}  // namespace
}  // namespace veskar
