// The CONNECT-IP request target (RFC 9484 section 4.6) and its URI path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ip_address.h"

namespace veskar {

struct IpTarget {
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct Prefix {
    IpAddress address;
    std::uint8_t prefix_len = 0;
    bool operator==(const Prefix&) const = default;
  };
  struct Hostname {
    std::string name;
    bool operator==(const Hostname&) const = default;
  };
  std::variant<Any, Prefix, Hostname> value;
  bool operator==(const IpTarget&) const = default;
};

struct ConnectIpRequest {
  IpTarget target;
  std::optional<std::uint8_t> ip_protocol;

  // "/.well-known/masque/ip/{target}/{ipproto}/" with "*" for the wildcard.
  std::string to_path() const;

  bool operator==(const ConnectIpRequest&) const = default;
};

// Path of the request both MASQUE transports send: any target, any protocol.
inline constexpr const char* kConnectIpAnyPath = "/.well-known/masque/ip/*/*/";

}  // namespace veskar
