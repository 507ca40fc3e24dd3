// MASQUE CONNECT-IP over HTTP/2 (RFC 8441 extended CONNECT, RFC 9484): the transport of kind
// masque_h2. One TCP, TLS and HTTP/2 connection per connect; the tunnel owns it.
#pragma once

#include <chrono>
#include <memory>

#include "core/transport.h"
#include "transport/tls/client_config.h"

namespace veskar {

class MasqueH2Transport final : public Transport {
 public:
  // The whole connect, address assignment included, must finish within this.
  static constexpr std::chrono::seconds kConnectDeadline{6};

  // Web-PKI roots plus the process's extra roots, ALPN "h2".
  MasqueH2Transport();
  // A transport over a given TLS configuration (tests, the lab).
  explicit MasqueH2Transport(std::shared_ptr<const tls::ClientConfig> tls);

  MasqueH2Transport with_resolver(ResolverHook hook) && {
    set_resolver(std::move(hook));
    return std::move(*this);
  }
  MasqueH2Transport with_socket_hook(SocketHook hook) && {
    set_socket_hook(std::move(hook));
    return std::move(*this);
  }

  std::string describe() const override;
  TransportKind kind() const override { return TransportKind::masque_h2; }
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint& endpoint, const TransportCredential& credential) override;

 private:
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> open(Endpoint endpoint,
                                                                        SecretString token) const;

  std::shared_ptr<const tls::ClientConfig> tls_;
};

}  // namespace veskar
