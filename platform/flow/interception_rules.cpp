// The interception ruleset text.
#include "platform/flow/interception_rules.h"

#include <cstdio>

namespace veskar::flow::interception_rules {

namespace {
// Destinations the proxy never sees: the machine itself and the local ranges the split rules
// count as local (100.64.0.0/10 is not among them).
constexpr const char* kLocalIPv4 =
    "0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, "
    "224.0.0.0/3";
constexpr const char* kLocalIPv6 = "::/127, fc00::/7, fe80::/10, ff00::/8";

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}
}  // namespace

std::string install(const InterceptionOptions& options) {
  const std::string mark = hex(kInterceptMark);
  const std::string skip = hex(net::kProtectedMark | kPassThroughMark);
  const std::string port = std::to_string(options.port);
  const std::string log = " log group " + std::to_string(kLocalFlowLogGroup) + "\n";
  const std::string quiet = std::to_string(kLocalUdpQuietSeconds) + "s";
  std::string t = std::string("inet ") + kInterceptTable;
  return "add table " + t + "\n" +     // so that the delete below never fails
         "delete table " + t + "\n" +  //
         "table " + t + " {\n" +
         // UDP sockets that sent to local destinations lately, by their own address and port.
         "  set local_udp4 { type ipv4_addr . inet_service; flags dynamic,timeout; timeout " +
         quiet + "; size 65536; }\n" +
         "  set local_udp6 { type ipv6_addr . inet_service; flags dynamic,timeout; timeout " +
         quiet + "; size 65536; }\n" +
         "  chain output {\n"
         "    type route hook output priority mangle; policy accept;\n"
         "    meta mark & " +
         skip + " != 0 return\n" +
         "    meta l4proto != { tcp, udp } return\n"
         "    fib daddr type local return\n"
         "    ip daddr { " +
         kLocalIPv4 + " } goto local_flows\n" + "    ip6 daddr { " + kLocalIPv6 +
         " } goto local_flows\n" + "    meta mark set " + mark + "\n" +
         "  }\n"
         // Left to the system (the base chain's policy once this chain ends), logged once per
         // flow.
         "  chain local_flows {\n"
         "    tcp flags & (syn | ack) == syn" +
         log + "    ip saddr . udp sport != @local_udp4" + log +
         "    ip6 saddr . udp sport != @local_udp6" + log +
         "    update @local_udp4 { ip saddr . udp sport }\n"
         "    update @local_udp6 { ip6 saddr . udp sport }\n"
         "  }\n"
         "  chain prerouting {\n"
         "    type filter hook prerouting priority mangle; policy accept;\n"
         "    meta mark != " +
         mark + " return\n" +
         "    meta nfproto ipv4 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:" + port +
         " accept\n" +
         "    meta nfproto ipv6 meta l4proto { tcp, udp } tproxy ip6 to [::1]:" + port +
         " accept\n" +
         "  }\n"
         "}\n";
}

std::string remove() {
  std::string t = std::string("inet ") + kInterceptTable;
  return "add table " + t + "\ndelete table " + t + "\n";
}

}  // namespace veskar::flow::interception_rules
