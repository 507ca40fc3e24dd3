#include "platform/flow/interception_rules.h"

#include <gtest/gtest.h>

namespace veskar::flow {
namespace {

TEST(InterceptionRules, MarksOnlyOtherProgramsFlowsToNonLocalDestinations) {
  std::string rules = interception_rules::install({4321});
  for (const char* want : {
           "add table inet veskar_split\ndelete table inet veskar_split\n",
           "type route hook output priority mangle",
           "meta mark & 0x3 != 0 return",  // the daemon's protected and pass-through sockets
           "fib daddr type local return",
           "10.0.0.0/8",
           "127.0.0.0/8",
           "224.0.0.0/3",
           "fc00::/7",
           "fe80::/10",
           "} goto local_flows",  // left to the system, their first packets logged
           "tcp flags & (syn | ack) == syn log group 51821",
           "ip saddr . udp sport != @local_udp4 log group 51821",
           "meta mark set 0x40",
           "meta mark != 0x40 return",
           "tproxy ip to 127.0.0.1:4321 accept",
           "tproxy ip6 to [::1]:4321 accept",
       })
    EXPECT_NE(rules.find(want), std::string::npos) << want;
  // The shared address space is internet to the split rules, so it is intercepted.
  EXPECT_EQ(rules.find("100.64.0.0"), std::string::npos);
  EXPECT_EQ(interception_rules::remove(),
            "add table inet veskar_split\ndelete table inet veskar_split\n");
}

}  // namespace
}  // namespace veskar::flow
