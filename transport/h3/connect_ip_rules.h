// Decision rules of the CONNECT-IP request over HTTP/3: which token text may travel as a header,
// what a response status means, and when a packet fits one HTTP/3 datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/transport.h"

namespace veskar::ConnectIpRules {

// The header that carries the access token (sent in lower case).
inline constexpr std::string_view kTokenHeader = "veskar-token";
inline constexpr std::string_view kProtocol = "connect-ip";

// A token may travel only as a valid header value: no byte below 0x20 but tab, and no 0x7f.
// Bytes from 0x80 up pass.
bool token_is_header_value(std::string_view token);

// 200 opens the tunnel (nullopt); 401, 403, 405, 407 refuse the credential; 501 says the relay
// does not offer the protocol; any other status, 2xx included, is unreachable.
std::optional<TransportError> judge_status(int status);

// Bytes in front of the packet in an HTTP/3 datagram: the quarter stream id's varint and the
// one-byte context id 0.
std::size_t datagram_prefix(std::uint64_t quarter_stream_id);

// Whether a packet goes as a datagram under the current maximum datagram size.
inline bool fits_datagram(std::size_t packet_length, std::uint64_t quarter_stream_id,
                          std::optional<std::size_t> max_datagram_size) {
  return max_datagram_size &&
         packet_length + datagram_prefix(quarter_stream_id) <= *max_datagram_size;
}

}  // namespace veskar::ConnectIpRules
