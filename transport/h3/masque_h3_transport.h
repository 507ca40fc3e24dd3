// The transport of kind masque_h3: IP packets to a relay over one QUIC connection with an HTTP/3
// extended CONNECT request for CONNECT-IP, authenticated by the access token header.
#pragma once

#include <chrono>
#include <memory>

#include "core/transport.h"
#include "transport/tls/client_config.h"

namespace veskar {

namespace quic {
struct StartError;
}

// The whole connect, the wait for the relay's address assignment included.
inline constexpr std::chrono::seconds kH3ConnectDeadline{6};
// QUIC keep-alive of the tunnel's connection.
inline constexpr std::chrono::seconds kH3KeepAlive{10};

// What a connect reports when the QUIC connection cannot even be started: a socket that cannot
// reach the relay is Unreachable; a TLS or QUIC library refusing the connection is Unsupported.
TransportError h3_start_failure(const quic::StartError& error);

class MasqueH3Transport final : public Transport {
 public:
  // Trusts the web PKI roots (plus the process's extra roots) and offers ALPN "h3".
  MasqueH3Transport();
  // With a configuration of the caller's (tests, lab).
  explicit MasqueH3Transport(std::shared_ptr<const tls::ClientConfig> tls);

  MasqueH3Transport with_resolver(ResolverHook hook) && {
    set_resolver(std::move(hook));
    return std::move(*this);
  }
  MasqueH3Transport with_socket_hook(SocketHook hook) && {
    set_socket_hook(std::move(hook));
    return std::move(*this);
  }

  std::string describe() const override {
    return "MasqueH3Transport { " + hooks_description() + " }";
  }
  TransportKind kind() const override { return TransportKind::masque_h3; }
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint& endpoint, const TransportCredential& credential) override;

 private:
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> open(Endpoint endpoint,
                                                                        SecretString token);

  std::shared_ptr<const tls::ClientConfig> tls_;  // null: the configuration cannot serve QUIC
};

}  // namespace veskar
