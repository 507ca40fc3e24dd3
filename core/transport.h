// The contract between the core and the transports: a Transport opens a Tunnel to one endpoint,
// a Tunnel carries whole IP packets both ways, a Migrator moves a tunnel to a new network path.
// All operations are Asio C++20 coroutines on the controller's single-threaded runtime.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/records.h"
#include "platform/ip_address.h"
#include "platform/result.h"
#include "platform/secret.h"

namespace veskar {

// Every tunnel reports this MTU, whatever the relay or path.
constexpr std::uint16_t kTunnelMtu = 1280;

// What proves the device's right to use a relay. Tag 0: WireGuard private key (standard Base64
// of 32 bytes); tag 1: one access token's header value.
struct TransportCredential {
  struct WireGuard {
    SecretString private_key;
    bool operator==(const WireGuard&) const = default;
  };
  struct AccessToken {
    SecretString header_value;
    bool operator==(const AccessToken&) const = default;
  };

  std::variant<WireGuard, AccessToken> value;

  static TransportCredential wire_guard(SecretString private_key) {
    return {WireGuard{std::move(private_key)}};
  }
  static TransportCredential access_token(SecretString header_value) {
    return {AccessToken{std::move(header_value)}};
  }
  bool is_wire_guard() const { return value.index() == 0; }
  bool is_access_token() const { return value.index() == 1; }
  bool operator==(const TransportCredential&) const = default;
};

// The one failure type of every transport operation; text() is fixed per kind.
struct TransportError {
  enum Kind : std::uint8_t {
    HandshakeTimeout,  // handshake or migration not done in time; WireGuard session expired
    Unreachable,       // no address, connect/send/recv failed, relay closed the connection
    AuthRejected,      // wrong credential variant, or the relay refused it
    Unsupported,       // wrong endpoint kind, endpoint lacks what is needed, protocol not offered
    Io,                // anything else; `detail` carries the cause
  };

  Kind kind = Io;
  std::string detail;  // only for Io

  static TransportError io(std::string cause) { return {Io, std::move(cause)}; }
  // "handshake timed out", "network unreachable or blocked", "authentication rejected by edge",
  // "endpoint does not support this transport", "io: " + detail.
  std::string text() const;
  bool operator==(const TransportError&) const = default;
};

// A tunnel's own counters; nothing in the core reads them.
struct TunnelStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t stream_fallback_tx = 0;
  std::uint64_t stream_fallback_rx = 0;
  bool operator==(const TunnelStats&) const = default;
};

struct AssignedAddress {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  bool operator==(const AssignedAddress&) const = default;
};

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Resolver hook: answers (host, port) from the relay's published addresses, or nothing, in which
// case the transport asks the system. Shared and thread-safe.
using ResolverFn =
    std::function<std::optional<SocketAddress>(const std::string& host, std::uint16_t port)>;
using ResolverHook = std::shared_ptr<const ResolverFn>;
// Socket hook: called with every socket a transport creates, after creation and before it is
// connected or used; the transport goes on whatever the hook does. Shared and thread-safe.
using SocketFn = std::function<void(int fd)>;
using SocketHook = std::shared_ptr<const SocketFn>;

using Bytes = std::vector<std::uint8_t>;

class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual std::string describe() const = 0;
  // Moves the tunnel's traffic onto a fresh socket on the current path; completes once the relay
  // has seen the new path. Runs while the session keeps sending and receiving on the tunnel.
  // The core abandons it (terminal cancellation) at its deadline.
  virtual asio::awaitable<Result<void, TransportError>> migrate() = 0;
};

// An open tunnel, owned by one task at a time; destroying it closes its sockets and ends every
// background task it owns. The core never has send() and recv() in progress together, and it
// destroys tunnels and migrators on its runtime thread (at shutdown: after that thread stopped,
// before the io_context goes).
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The implementation's name and its stats.
  virtual std::string describe() const = 0;
  // One IP packet.
  virtual asio::awaitable<Result<void, TransportError>> send(
      std::span<const std::uint8_t> packet) = 0;
  // Waits for one IP packet and returns its length; a longer packet is cut to the buffer's size.
  // The session races recv() against other events (an Asio parallel group) and abandons it with
  // terminal cancellation whenever another event wins. So every await inside must be
  // cancellable, a cancelled recv must end without a packet or a failure: by returning 0 (no
  // packet; cheap, as the session abandons recv often) or by throwing (operation_aborted); and a
  // packet may only be taken off the tunnel's queue after the last await: an abandoned recv must
  // lose nothing and leave the tunnel usable. A recv that completes while being abandoned still
  // has its packet (or failure) delivered.
  virtual asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) = 0;
  // Optional fast path: a packet already waiting, without suspending; nullopt when none is ready
  // (the default). Never fails: errors surface through the next recv().
  virtual std::optional<std::size_t> try_recv(std::span<std::uint8_t> /*buffer*/) {
    return std::nullopt;
  }
  virtual std::uint16_t mtu() const { return kTunnelMtu; }
  virtual TunnelStats stats() const = 0;
  // Addresses the relay assigned to this tunnel; empty for WireGuard.
  virtual std::vector<AssignedAddress> assigned_addresses() const = 0;
  // The relay's address as the tunnel's connection sees it.
  virtual std::optional<IpAddress> peer_addr() const = 0;
  // Only a MASQUE over HTTP/3 tunnel has one.
  virtual std::shared_ptr<Migrator> migrator() const { return nullptr; }
};

// A way of opening tunnels to endpoints of one kind. Created per race and shared by its attempt
// tasks; connect() does not change the transport.
//
// Implementations add the builders of their own type, e.g.
//   WgTransport with_socket_hook(SocketHook h) && { set_socket_hook(std::move(h)); return
//   std::move(*this); }
class Transport {
 public:
  virtual ~Transport() = default;
  // Name plus "socket_hook=true|false resolver=true|false" (see hooks_description()).
  virtual std::string describe() const = 0;
  virtual TransportKind kind() const = 0;
  // Contract, in this order: endpoint.transport != kind() -> Unsupported; wrong credential
  // variant -> AuthRejected; address from resolve_relay() (none -> Unreachable); every socket to
  // protect() before use; completes only once the tunnel can carry packets. Abandoning it closes
  // every socket it opened.
  virtual asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint& endpoint, const TransportCredential& credential) = 0;

  void set_resolver(ResolverHook hook) { resolver_ = std::move(hook); }
  void set_socket_hook(SocketHook hook) { socket_hook_ = std::move(hook); }
  const ResolverHook& resolver() const { return resolver_; }
  const SocketHook& socket_hook() const { return socket_hook_; }

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport(Transport&&) = default;
  Transport& operator=(const Transport&) = default;
  Transport& operator=(Transport&&) = default;

  // Hands a new socket to the socket hook, if any.
  void protect(int fd) const {
    if (socket_hook_ && *socket_hook_) (*socket_hook_)(fd);
  }
  // The relay's address: the resolver hook's answer when it has one, else the system's first
  // answer for (host, port); brackets around a literal host are ignored.
  asio::awaitable<std::optional<SocketAddress>> resolve_relay(const std::string& host,
                                                              std::uint16_t port) const;
  std::string hooks_description() const;

 private:
  ResolverHook resolver_;
  SocketHook socket_hook_;
};

// Builds the transports of one race, in the order WireGuard, HTTP/3, HTTP/2, each with the
// race's socket hook and, when not null, its resolver hook. The real factory lives with the
// transports; tests plug in fakes.
using TransportFactory = std::function<std::vector<std::shared_ptr<Transport>>(
    const SocketHook& socket_hook, const ResolverHook& resolver)>;

// The host text with any '[' and ']' removed from both ends ("[2001:db8::1]" -> "2001:db8::1").
std::string_view strip_host_brackets(std::string_view host);

// Conversions between asio's and our address types.
asio::ip::address to_asio(const IpAddress& address);
IpAddress from_asio(const asio::ip::address& address);

}  // namespace veskar
