// The physical path's reach per family, from path records as the monitor reports them.
#include "extension/physical_reach.h"

#include <gtest/gtest.h>

namespace veskar::extension {
namespace {

using net::InterfaceType;
using net::NetworkPath;
using net::PathGateway;
using net::PathInterface;

// The parse result is dereferenced unchecked, so the text must be a valid address literal; the
// same holds for via().
net::InterfaceAddress address(const char* text, std::uint8_t prefix) {
  return {*IpAddress::parse(text), prefix};
}
PathGateway via(const char* text, std::uint32_t index) {
  return {*IpAddress::parse(text), index};
}

TEST(PhysicalReach, EachFamilyFromItsOwnDefaultRoute) {
  const PathInterface dualStack{
      "eth0",
      2,
      InterfaceType::wired,
      {address("192.168.1.20", 24), address("2001:db8::20", 64), address("fe80::20", 64)}};
  const PathInterface v4Only{"eth0", 2, InterfaceType::wired, {address("192.168.1.20", 24)}};
  const PathInterface v6Only{"eth0", 2, InterfaceType::wired, {address("2001:db8::20", 64)}};
  // fd00::5 is a unique local address and fails the 2000::/3 test, so this interface can have an
  // IPv6 gateway and still not reach IPv6.
  const PathInterface localV6{
      "wlan0", 3, InterfaceType::wifi, {address("10.0.0.5", 24), address("fd00::5", 64)}};
  // Index 9 ties the tunnel to the gateways made with via(..., 9). In that row the tunnel is
  // listed first, yet eth0 has to be the interface reported.
  const PathInterface tunnel{"veskar0", 9, InterfaceType::other, {address("10.64.0.2", 32)}};
  const PathInterface lo{"lo", 1, InterfaceType::loopback, {address("127.0.0.1", 8)}};

  struct Row {
    const char* name;
    NetworkPath path;
    // Field order: interface name, {v4, v6} reach, v6Gateway, globalV6, gateways. For the row with
    // only local IPv6 addresses, {"wlan0", {true, false}, true, false, 2} means both families have
    // a physical gateway, but IPv6 is not reached because globalV6 is false.
    PhysicalPathReading expected;
  } rows[] = {
      {"both default routes, global IPv6",
       {net::PathStatus::satisfied, {dualStack}, via("192.168.1.1", 2), via("fe80::1", 2)},
       {"eth0", {true, true}, true, true, 2}},
      {"global IPv6 address but no IPv6 default route",
       {net::PathStatus::satisfied, {dualStack}, via("192.168.1.1", 2), std::nullopt},
       {"eth0", {true, false}, false, true, 1}},
      {"IPv6 default route but only local IPv6 addresses",
       {net::PathStatus::satisfied, {localV6}, via("10.0.0.1", 3), via("fe80::1", 3)},
       {"wlan0", {true, false}, true, false, 2}},
      {"IPv6 only",
       {net::PathStatus::satisfied, {dualStack}, std::nullopt, via("fe80::1", 2)},
       {"eth0", {false, true}, true, true, 1}},
      {"no gateway, an IPv4 address",
       {net::PathStatus::satisfied, {v4Only}, std::nullopt, std::nullopt},
       {"eth0", {true, false}, false, false, 0}},
      {"no gateway, no IPv4 address",
       {net::PathStatus::satisfied, {v6Only}, std::nullopt, std::nullopt},
       {"eth0", {false, false}, false, true, 0}},
      {"default routes into the tunnel are not the physical path",
       {net::PathStatus::satisfied, {tunnel, v4Only}, via("10.64.0.1", 9), via("fe80::1", 9)},
       {"eth0", {true, false}, false, false, 0}},
      {"nothing but loopback",
       {net::PathStatus::unsatisfied, {lo}, std::nullopt, std::nullopt},
       {std::nullopt, {false, false}, false, false, 0}},
  };
  // The defaulted comparison covers the whole reading, so a row also fails when only a diagnostic
  // field such as the gateway count differs. The row's name tells which one failed.
  for (const auto& row : rows) EXPECT_EQ(physical_path::read(row.path), row.expected) << row.name;
}

}  // namespace
}  // namespace veskar::extension
