// The kill switch's ruleset text: what it accepts with and without local networks, and names that
// cannot be written into it.
#include "platform/net/kill_switch_rules.h"

#include <gtest/gtest.h>

namespace veskar::net {
namespace {

TEST(KillSwitchRulesTest, ReplacesTheTableInOneTransaction) {
  auto text = kill_switch_rules::install({}).value();
  // Creating first makes the delete safe when no table exists, so one text installs and replaces.
  EXPECT_EQ(text.rfind(
                "add table inet veskar_ks\ndelete table inet veskar_ks\ntable inet veskar_ks {", 0),
            0u);
  EXPECT_EQ(kill_switch_rules::remove(), "add table inet veskar_ks\ndelete table inet veskar_ks\n");
}

TEST(KillSwitchRulesTest, AcceptsOnlyTheTunnelMarkedSocketsAndLinkEssentials) {
  auto text = kill_switch_rules::install({}).value();
  for (const char* line : {
           "type filter hook output priority filter; policy drop;",
           "type filter hook forward priority filter; policy drop;",
           "oifname \"lo\" accept",
           "oifname \"veskar0\" accept",
           "meta mark 0x00000001 accept",
           "udp sport 68 udp dport 67 accept",
           "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }",
           "ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept",
           "meta l4proto tcp reject with tcp reset",
           "reject with icmpx type admin-prohibited",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("192.168.0.0/16"), std::string::npos);
  EXPECT_EQ(text.find("fc00::/7"), std::string::npos);
}

TEST(KillSwitchRulesTest, LocalNetworksAddThePrivateLinkLocalAndMulticastRanges) {
  KillSwitchOptions options;
  options.allow_local_networks = true;
  auto text = kill_switch_rules::install(options).value();
  EXPECT_NE(text.find("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
                      "224.0.0.0/4, 255.255.255.255 } accept"),
            std::string::npos);
  EXPECT_NE(text.find("ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept"), std::string::npos);
  // The shared address space of the tunnel's own resolvers is never local.
  EXPECT_EQ(text.find("100.64."), std::string::npos);
}

TEST(KillSwitchRulesTest, RefusesInterfaceNamesThatCouldChangeTheRuleset) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"veskar0", true},     {"tun-1.a_b", true}, {"", false},
      {"a\" accept", false}, {"x;flush", false},  {"sixteen-chars-xx", false},
  };
  for (const auto& c : cases) {
    KillSwitchOptions options;
    options.tunnel_interface = c.name;
    EXPECT_EQ(kill_switch_rules::install(options).has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace veskar::net
