// CONNECT-IP request rules.
#include "transport/h3/connect_ip_rules.h"

#include "transport/capsule/varint.h"
#include "transport/h3/headers.h"

namespace veskar::ConnectIpRules {

// Stateless rules for a CONNECT-IP request: which tokens fit a header, what a status means, how
// long a datagram's prefix is.
bool token_is_header_value(std::string_view token) {
  return h3::is_valid_field_value(token);
}

std::optional<TransportError> judge_status(int status) {
  switch (status) {
    // Success is 200 alone; 204, for example, ends as Unreachable.
    case 200:
      return std::nullopt;
    case 401:
    case 403:
    case 405:
    case 407:
      return TransportError{TransportError::AuthRejected, {}};
    case 501:
      return TransportError{TransportError::Unsupported, {}};
    default:
      return TransportError{TransportError::Unreachable, {}};
  }
}

std::size_t datagram_prefix(std::uint64_t quarter_stream_id) {
  // Ids up to 63 encode in one byte, giving 2; 64 gives 3.
  return varint::encoded_length(quarter_stream_id) + 1;
}

}  // namespace veskar::ConnectIpRules
