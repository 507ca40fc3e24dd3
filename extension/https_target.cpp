// Reading "https://" URLs for the token client.
#include "extension/https_target.h"

#include <charconv>

#include "platform/ip_address.h"
#include "transport/tls/client_config.h"

namespace veskar {

std::optional<HttpsTarget> HttpsTarget::parse(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  // The whole URL is scanned before anything is cut off, so a space, CR or LF cannot get into the
  // authority, path or query that are later sent. Bytes from 0x80 up pass this loop.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);

  HttpsTarget target;
  const auto end = url.find_first_of("/?");
  target.authority = std::string(url.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // From here authority, host and port are views into target.authority, so that string must not
  // change until host is copied into target.
  std::string_view authority = target.authority;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto ip = IpAddress::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Splitting at the first colon refuses IPv6 without brackets: "::1" gives an empty host, and
    // "2001:db8::1" gives the port "db8::1", which is no number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty() || !tls::valid_server_name(host)) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer must be compared to refuse
    // "443x"; the size limit refuses zero-padded forms such as "000443".
    if (ec != std::errc() || ptr != port.data() + port.size() || port.size() > 5 || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  target.host = std::string(host);

  const auto question = rest.find('?');
  target.path = std::string(rest.substr(0, question));
  if (target.path.empty()) target.path = "/";
  if (question != std::string_view::npos) target.query = std::string(rest.substr(question + 1));
  return target;
}

std::string HttpsTarget::requestTarget() const {
  // An empty query loses its question mark: "/a?" is sent as "/a".
  return query.empty() ? path : path + "?" + query;
}

std::string HttpsTarget::url() const {
  return "https://" + authority + requestTarget();
}

}  // namespace veskar
