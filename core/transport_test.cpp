/*
 * Checks the error texts and the relay lookup that transports inherit. A small Transport subclass
 * makes the protected members callable and runs the lookup coroutine to its end on a private
 * io_context, so the tests stay synchronous. The hook test starts with no hooks, sets both, and
 * then follows one lookup through each source: the resolver hook, a literal address and the
 * system. The localhost case relies on the machine's own resolver.
 */
#include "core/transport.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(TransportError, TextForms) {
  struct Case {
    TransportError error;
    const char* text;
  };
  const Case cases[] = {
      {{TransportError::HandshakeTimeout, {}}, "handshake timed out"},
      {{TransportError::Unreachable, {}}, "network unreachable or blocked"},
      {{TransportError::AuthRejected, {}}, "authentication rejected by edge"},
      {{TransportError::Unsupported, {}}, "endpoint does not support this transport"},
      {TransportError::io("invalid WireGuard key"), "io: invalid WireGuard key"},
      {TransportError::io(""), "io: "},
  };
  // The `io("")` row pins that the prefix, with its trailing space, stays even when there is no
  // cause.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Exposes the base class's lookup for the test.
class LookupTransport final : public Transport {
 public:
  std::string describe() const override { return "LookupTransport " + hooks_description(); }
  TransportKind kind() const override { return TransportKind::wg; }
  // Refuses every endpoint, since the tests use this class only for its inherited lookup and
  // hooks.
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint&, const TransportCredential&) override {
    co_return err(TransportError{TransportError::Unsupported, {}});
  }
  std::optional<SocketAddress> lookup(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    std::optional<SocketAddress> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await resolve_relay(host, port); },
        asio::detached);
    // Blocks until the coroutine is done, which is what makes capturing `out`, `host` and `port`
    // by reference valid. If the lookup throws, the detached handler drops the exception and `out`
    // stays empty.
    io.run();
    return out;
  }
  void hand_over(int fd) const { protect(fd); }
};

TEST(TransportHooks, ResolverFirstThenTheSystem) {
  LookupTransport t;
  EXPECT_EQ(t.describe(), "LookupTransport socket_hook=false resolver=false");
  t.set_resolver(std::make_shared<const ResolverFn>(
      [](const std::string& host, std::uint16_t port) -> std::optional<SocketAddress> {
        // Answers one name only and passes the port through, so the later lookups have to fall
        // past the hook.
        if (host == "relay.example") return SocketAddress{*IpAddress::parse("192.0.2.7"), port};
        return std::nullopt;
      }));
  // Starts at -1, so the final check can only pass if the hook really ran.
  int protected_fd = -1;
  t.set_socket_hook(std::make_shared<const SocketFn>([&](int fd) { protected_fd = fd; }));
  EXPECT_EQ(t.describe(), "LookupTransport socket_hook=true resolver=true");

  EXPECT_EQ(t.lookup("relay.example", 443), (SocketAddress{*IpAddress::parse("192.0.2.7"), 443}));
  // Nothing from the resolver: the system answers; literals need no lookup at all.
  EXPECT_EQ(t.lookup("[2001:db8::1]", 443), (SocketAddress{*IpAddress::parse("2001:db8::1"), 443}));
  auto local = t.lookup("localhost", 80);
  ASSERT_TRUE(local.has_value());
  // Which loopback family comes first depends on the system, so either is accepted.
  EXPECT_TRUE(local->address == *IpAddress::parse("127.0.0.1") ||
              local->address == *IpAddress::parse("::1"));

  // The number need not be an open descriptor, as the hook just records it.
  t.hand_over(42);
  EXPECT_EQ(protected_fd, 42);
}

}  // namespace
}  // namespace veskar
