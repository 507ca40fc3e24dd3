// CONNECT-IP request rules shared by the HTTP/2 and HTTP/3 transports.
#include "transport/masque/connect_ip_rules.h"

#include "platform/ip_address.h"
#include "transport/capsule/connect_ip_request.h"

namespace veskar::masque {
namespace {

// Builds the host strings and headers of a CONNECT-IP request and sorts the response status into
// success or a kind of error. Hosts may come with or without IPv6 brackets: they are removed
// first, then put back just where a URI needs them. The size test here comes first because front()
// and back() need a non-empty host.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string server_name(std::string_view host) {
  return std::string(strip_brackets(host));
}

std::string authority(std::string_view host, std::uint16_t port) {
  const std::string_view bare = strip_brackets(host);
  // Parsing the bare form lets "2001:db8::7" and "[2001:db8::7]" both become "[2001:db8::7]:443"
  // without doubled brackets. Names and IPv4 addresses are used as given.
  auto ip = IpAddress::parse(bare);
  std::string out = ip && ip->is_v6() ? "[" + std::string(bare) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

std::string uri(std::string_view host, std::uint16_t port, std::string_view path) {
  return "https://" + authority(host, port) + std::string(path);
}

bool valid_token_header(std::string_view token) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as control bytes. An empty token passes.
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The token is copied as given; valid_token_header is a separate check. Pseudo-headers have to
// stay ahead of the ordinary headers, as HTTP/2 and HTTP/3 demand.
Headers connect_ip_headers(std::string_view host, std::uint16_t port, std::string_view token) {
  return {
      {":method", "CONNECT"},
      {":protocol", kConnectIpProtocol},
      {":scheme", "https"},
      {":authority", authority(host, port)},
      {":path", ConnectIpRequest{}.to_path()},
      {kCapsuleProtocolHeader, kCapsuleProtocolValue},
      {kTokenHeader, std::string(token)},
  };
}

// Matches exact codes, not ranges, so 204 and 404 both end up in the default.
Result<void, TransportError> judge_status(int status) {
  switch (status) {
    case 200:
      return {};
    case 401:
    case 403:
    case 405:
    case 407:
      return err(TransportError{TransportError::AuthRejected, {}});
    case 501:
      return err(TransportError{TransportError::Unsupported, {}});
    default:
      return err(TransportError{TransportError::Unreachable, {}});
  }
}

}  // namespace veskar::masque
