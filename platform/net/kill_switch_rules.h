// The kill switch's nftables ruleset as text, built from its options alone so that it can be read
// and tested without the kernel.
#pragma once

#include <optional>
#include <string>

#include "platform/net/kill_switch.h"

namespace veskar::net::kill_switch_rules {

// Ranges a machine's own network uses, let through when local networks are allowed.
inline constexpr const char* kLocalIPv4 =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255";
inline constexpr const char* kLocalIPv6 = "fc00::/7, fe80::/10, ff00::/8";

// One transaction that creates the table or replaces the one in place; nullopt when the
// interface name could not be written safely into the ruleset.
std::optional<std::string> install(const KillSwitchOptions& options);
// One transaction that removes the table, present or not.
std::string remove();

}  // namespace veskar::net::kill_switch_rules
