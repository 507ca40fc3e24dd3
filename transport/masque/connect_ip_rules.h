// What both MASQUE transports share about the CONNECT-IP request: the request line and headers,
// the token header check, how a relay host appears in the URI and in TLS, and how the response
// status is judged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transport.h"
#include "platform/result.h"

namespace veskar::masque {

// Extended CONNECT protocol token of CONNECT-IP (RFC 9484 section 4).
inline constexpr const char* kConnectIpProtocol = "connect-ip";
// Capsule-Protocol header (RFC 9297 section 3.4), a Structured Field boolean true.
inline constexpr const char* kCapsuleProtocolHeader = "capsule-protocol";
inline constexpr const char* kCapsuleProtocolValue = "?1";
// The access token's header, in the lower case that HTTP/2 and HTTP/3 require on the wire.
inline constexpr const char* kTokenHeader = "veskar-token";

// The host as it goes into a TLS server name and certificate check: an IPv6 literal without the
// brackets a URI needs.
std::string server_name(std::string_view host);
// "host:port" for :authority, with an IPv6 literal in brackets (RFC 3986 section 3.2.2).
std::string authority(std::string_view host, std::uint16_t port);
// "https://" + authority + path.
std::string uri(std::string_view host, std::uint16_t port, std::string_view path);

// A token may go into a header unless it holds a control byte other than horizontal tab, or DEL.
bool valid_token_header(std::string_view token);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Pseudo-headers and headers of the extended CONNECT, in sending order.
Headers connect_ip_headers(std::string_view host, std::uint16_t port, std::string_view token);

// 200 opens the tunnel; 401, 403, 405, 407 are refusals of the credential; 501 says the relay
// does not speak the protocol; anything else (other 2xx too) is unreachable.
Result<void, TransportError> judge_status(int status);

}  // namespace veskar::masque
