// WireGuard over UDP as a transport of the core: opens a tunnel to a wg endpoint, authenticating
// with the device's private key against the relay's public key from the endpoint.
#pragma once

#include <string_view>

#include "core/transport.h"
#include "transport/wg/keys.h"

namespace veskar {

// A key text (standard Base64 of exactly 32 bytes), or Io "invalid WireGuard key".
Result<wg::SecretKey, TransportError> decode_key(std::string_view text);

class WgTransport final : public Transport {
 public:
  static constexpr int kHandshakeAttempts = 5;  // forced initiations at connect
  static constexpr auto kAttemptWait = std::chrono::seconds(1);
  static constexpr auto kPersistentKeepalive = std::chrono::seconds(25);
  static constexpr std::uint32_t kHandshakeLimit = 100;  // per second, then cookies

  WgTransport() = default;
  WgTransport with_resolver(ResolverHook hook) && {
    set_resolver(std::move(hook));
    return std::move(*this);
  }
  WgTransport with_socket_hook(SocketHook hook) && {
    set_socket_hook(std::move(hook));
    return std::move(*this);
  }

  std::string describe() const override;
  TransportKind kind() const override { return TransportKind::wg; }
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint& endpoint, const TransportCredential& credential) override;
};

}  // namespace veskar
