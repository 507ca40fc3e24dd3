// The kill switch's ruleset text: what it accepts with and without local networks, and names that
// cannot be written into it.
#include "platform/net/kill_switch_rules.h"

#include <gtest/gtest.h>

namespace veskar::net {
namespace {

// These tests build the ruleset as text from hand-made options and paths and compare strings, so
// no kernel table is touched. Most go through install() and unwrap its optional with value(),
// which throws and so fails the test if the options are refused. The local-network cases cover
// both halves of the way in: attached_networks() turning a path into prefixes, and install()
// writing prefixes from the options into the accept lines. The last test feeds install() interface
// names and looks only at whether it answers.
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
    // find() proves that a line is present, letter for letter including spaces, but says nothing
    // about its chain or its place among the other rules.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("192.168.0.0/16"), std::string::npos);
  EXPECT_EQ(text.find("fc00::/7"), std::string::npos);
}

TEST(KillSwitchRulesTest, LocalNetworksAreTheAttachedNetworksLinkLocalAndMulticast) {
  KillSwitchOptions options;
  options.allow_local_networks = true;
  options.local_networks = {*IpPrefix::parse("192.168.1.23/24"), *IpPrefix::parse("10.77.3.9/20"),
                            *IpPrefix::parse("fd12:3456::42/64"),
                            *IpPrefix::parse("2001:db8:1:2:3::1/56"),
                            IpPrefix::default_route(IpAddress::Family::V4)};
  auto text = kill_switch_rules::install(options).value();
  EXPECT_NE(text.find("ip daddr { 192.168.1.0/24, 10.77.0.0/20, 169.254.0.0/16, 224.0.0.0/4, "
                      "255.255.255.255 } accept"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ip6 daddr { fd12:3456::/64, 2001:db8:1::/56, fe80::/10, ff00::/8 } accept"),
            std::string::npos)
      << text;
  // Never the whole private ranges: they can lie behind the gateway.
  for (const char* range :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "0.0.0.0/0"})
    EXPECT_EQ(text.find(range), std::string::npos) << range;
  // No attached network: link-local and multicast only.
  options.local_networks.clear();
  text = kill_switch_rules::install(options).value();
  EXPECT_NE(text.find("ip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept"),
            std::string::npos);
}

TEST(KillSwitchRulesTest, AttachedNetworksAreThoseOfTheMachinesOwnInterfacesEachOnce) {
  auto at = [](const char* a, std::uint8_t length) {
    return InterfaceAddress{*IpAddress::parse(a), length};
  };
  NetworkPath path;
  path.interfaces = {
      {"wlan0", 3, InterfaceType::wifi, {at("192.168.1.23", 24), at("fd12:3456::42", 64)}},
      {"veskar0", 9, InterfaceType::other, {at("10.64.0.2", 32)}},
      {"lo", 1, InterfaceType::loopback, {at("127.0.0.1", 8)}},
      {"eth0", 2, InterfaceType::wired, {at("192.168.1.40", 24), at("10.77.3.9", 20)}},
  };
  auto text = [](const std::vector<IpPrefix>& prefixes) {
    std::string out;
    for (const auto& p : prefixes) out += p.to_string() + " ";
    return out;
  };
  EXPECT_EQ(text(kill_switch_rules::attached_networks(path)),
            "192.168.1.0/24 fd12:3456::/64 10.77.0.0/20 ");
}

TEST(KillSwitchRulesTest, RefusesInterfaceNamesThatCouldChangeTheRuleset) {
  // The name lands between double quotes in the ruleset, so a quote in it would end the string
  // early and let the rest be read as rules. The last case has 16 characters, one more than Linux
  // allows in an interface name.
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
