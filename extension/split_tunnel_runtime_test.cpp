/*
 * Checks when the runtime asks for IPv6 refusal, how it normalises resolver text, and what it
 * retains once the tunnel is down, each on an instance of its own rather than the process-wide
 * one.
 */
#include "extension/split_tunnel_runtime.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(SplitTunnelRuntime, RefusesOnlyWithAnInnerIPv6AddressWhileUp) {
  SplitTunnelRuntime rt;
  EXPECT_FALSE(rt.refusalExemptions());
  rt.setRefuseIPv6(true);
  EXPECT_FALSE(rt.refusalExemptions()) << "tunnel not up";
  rt.tunnelUp("10.64.0.2", std::nullopt, {"10.64.0.1"});
  EXPECT_FALSE(rt.refusalExemptions()) << "no inner IPv6 address";
  rt.tunnelUp("10.64.0.2", "fd00::2", {"10.64.0.1"});
  // A present but empty set: refusal is active and no resolver is exempt, unlike the absent
  // results around it.
  EXPECT_EQ(rt.refusalExemptions(), std::set<std::string>{}) << "IPv4 resolvers only";
  rt.setRefuseIPv6(false);
  EXPECT_FALSE(rt.refusalExemptions()) << "the proxy stopped";
}

TEST(SplitTunnelRuntime, ResolversAreLowerCasedAndExemptInCanonicalForm) {
  SplitTunnelRuntime rt;
  rt.setRefuseIPv6(true);
  // The first two entries become equal once lower-cased, so the snapshot holds three of the four.
  // It keeps their leading zeros, which only the exemption form drops.
  rt.tunnelUp("10.64.0.2", "fd00::2", {"FD00::0053", "fd00::0053", "10.64.0.1", "resolver.lab"});
  EXPECT_EQ(rt.snapshot().resolvers,
            (std::set<std::string>{"fd00::0053", "10.64.0.1", "resolver.lab"}));
  EXPECT_EQ(rt.refusalExemptions(), std::set<std::string>{"fd00::53"});
}

TEST(SplitTunnelRuntime, DownForgetsAddressesButKeepsResolvers) {
  SplitTunnelRuntime rt;
  rt.tunnelUp("10.64.0.2", "fd00::2", {"fd00::53"});
  rt.tunnelDown();
  const auto s = rt.snapshot();
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(s.innerV4);
  EXPECT_FALSE(s.innerV6);
  EXPECT_EQ(s.resolvers, std::set<std::string>{"fd00::53"});
}

}  // namespace
}  // namespace veskar
