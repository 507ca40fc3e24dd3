// Where an HTTPS request goes, read from an "https://" URL: the host to resolve and verify, the
// port, the Host header value and the request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veskar {

struct HttpsTarget {
  std::string host;  // DNS name or IP address, without brackets
  std::uint16_t port = 443;
  std::string authority;  // as written: host (IPv6 in brackets) and any port
  std::string path;       // "/" at least, without query
  std::string query;      // after "?", empty when none
  bool operator==(const HttpsTarget&) const = default;

  // None unless the text is "https://" (exactly so written), a host that can be a TLS server
  // name, an optional port 1-65535 and a path; user information, blanks and control characters
  // are refused, a fragment is dropped.
  static std::optional<HttpsTarget> parse(std::string_view url);

  // The path and query as sent in the request line.
  std::string requestTarget() const;
  std::string url() const;
};

}  // namespace veskar
