// Shared pieces of the transport contract: error texts, relay address lookup, hook descriptions.
#include "core/transport.h"

#include <asio/experimental/as_tuple.hpp>

namespace veskar {

// Only Io leaves the switch, so `detail` shows up for that kind alone and is ignored for the
// others.
std::string TransportError::text() const {
  switch (kind) {
    case HandshakeTimeout:
      return "handshake timed out";
    case Unreachable:
      return "network unreachable or blocked";
    case AuthRejected:
      return "authentication rejected by edge";
    case Unsupported:
      return "endpoint does not support this transport";
    case Io:
      break;
  }
  return "io: " + detail;
}

// The result is a view into the caller's text and must not outlive it. A host made of nothing but
// brackets comes back empty.
std::string_view strip_host_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

asio::ip::address to_asio(const IpAddress& address) {
  auto b = address.bytes();
  if (address.is_v4()) return asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  asio::ip::address_v6::bytes_type bytes;
  // The array starts uninitialised and the copy checks no bounds, so bytes() has to give exactly
  // 16 bytes here.
  std::copy(b.begin(), b.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

IpAddress from_asio(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return IpAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  }
  return IpAddress::v6(v6.to_bytes());
}

asio::awaitable<std::optional<SocketAddress>> Transport::resolve_relay(const std::string& host,
                                                                       std::uint16_t port) const {
  // Both the pointer and the function inside it are checked, as calling an empty std::function
  // throws. The hook gets the host as given, brackets included.
  if (resolver_ && *resolver_) {
    if (auto answer = (*resolver_)(host, port)) co_return answer;
  }
  std::string_view name = strip_host_brackets(host);
  if (auto literal = IpAddress::parse(name)) co_return SocketAddress{*literal, port};

  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failed lookup as `ec` instead of an exception, so it ends as nullopt
  // below.
  auto [ec, results] = co_await resolver.async_resolve(
      std::string(name), std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  co_return SocketAddress{from_asio(results.begin()->endpoint().address()), port};
}

std::string Transport::hooks_description() const {
  std::string out = "socket_hook=";
  out += socket_hook_ ? "true" : "false";
  out += " resolver=";
  out += resolver_ ? "true" : "false";
  return out;
}

}  // namespace veskar
