// The lab name server's one rule: the answer to a DNS query (RFC 1035 section 4) from a fixed
// table of names, A and AAAA records only. Bytes in, bytes out, so it is tested and fuzzed
// without sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace veskar::lab {

// Lower-case names without the final dot, each with its addresses.
using DnsRecords = std::map<std::string, std::vector<IpAddress>>;

namespace dns {
inline constexpr std::size_t kHeaderSize = 12;     // RFC 1035 4.1.1
inline constexpr std::uint16_t kTypeA = 1;         // RFC 1035 3.2.2
inline constexpr std::uint16_t kTypeAAAA = 28;     // RFC 3596 2.1
inline constexpr std::uint16_t kClassIN = 1;       // RFC 1035 3.2.4
inline constexpr std::uint8_t kRcodeNxDomain = 3;  // RFC 1035 4.1.1
inline constexpr std::uint8_t kRcodeNotImpl = 4;
inline constexpr std::uint32_t kTtl = 60;
}  // namespace dns

// The response to `query`, or none for what is no query (a response, or bytes that do not parse):
// those get no answer at all. A name in the table answers with its addresses of the asked type
// (none is an empty answer), any other name with NXDOMAIN; a query other than one question of
// class IN gets "not implemented".
std::optional<std::vector<std::uint8_t>> dns_answer(std::span<const std::uint8_t> query,
                                                    const DnsRecords& records);

}  // namespace veskar::lab
