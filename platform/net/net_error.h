// The error every kernel-facing layer of the tunnel service reports: a domain naming the facility
// that refused, the errno it gave, and a short text for logs.
#pragma once

#include <string>

namespace veskar::net {

// Error domains, one per facility.
namespace domain {
inline constexpr const char* kTun = "veskar.net.tun";
inline constexpr const char* kRtnetlink = "veskar.net.rtnetlink";
inline constexpr const char* kDns = "veskar.net.dns";
inline constexpr const char* kNftables = "veskar.net.nftables";
inline constexpr const char* kSocket = "veskar.net.socket";
inline constexpr const char* kPressure = "veskar.net.pressure";
inline constexpr const char* kSettings = "veskar.net.settings";  // a record that cannot be applied
}  // namespace domain

struct NetError {
  std::string domain;
  int code = 0;  // errno
  std::string description;
  bool operator==(const NetError&) const = default;
};

// A NetError from an errno value, with "<what>: <strerror>" as its description.
NetError net_error(const char* domain, int code, const std::string& what);

}  // namespace veskar::net
