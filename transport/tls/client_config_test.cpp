// The client configuration against real GnuTLS servers on loopback: what it must accept and what
// it must refuse (old protocol, wrong name, unknown CA).
#include "transport/tls/client_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "lab/pki.h"
#include "lab/tls_server.h"
#include "transport/tls/tls_stream.h"

namespace veskar::tls {
namespace {

// The defaults stand for failure, so a coroutine that gives up early is counted as a refused
// handshake.
struct Outcome {
  bool ok = false;
  std::string alpn;
  gnutls_group_t group = GNUTLS_GROUP_INVALID;
};

// Each test gets its own CA and runs both ends of a handshake on one thread. The tests vary the
// server's priorities, its key, the expected name or the trusted roots, and look at the Outcome.
class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = lab::TestCa::create("Lab Test CA");
    ASSERT_TRUE(ca.ok()) << ca.error();
    ca_ = std::make_unique<lab::TestCa>(std::move(ca).value());
  }

  // One handshake between a server with `priority` and `key`, and a client trusting `roots`
  // that connects to `server_name`. `derived`: the client's configuration shares the roots of an
  // "h3" one, which is gone by the handshake.
  Outcome handshake(const std::string& priority, const std::string& server_name,
                    const RootStore& roots, lab::KeyType key = lab::KeyType::EcdsaP256,
                    bool derived = false) {
    auto identity = ca_->issue_server({"relay.lab"}, {"127.0.0.1", "::1"}, key);
    EXPECT_TRUE(identity.ok());
    auto creds = lab::ServerCredentials::create(*identity);
    EXPECT_TRUE(creds.ok());
    // The temporary "h3" result is gone after this statement. From then on only the derived
    // configuration's own reference keeps the shared credentials alive, which is what `derived`
    // puts to the test.
    auto config =
        derived ? client_config(*client_config(roots, "h3"), "h2") : client_config(roots, "h2");
    EXPECT_TRUE(config.ok()) << config.error();

    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is already listening before either
    // coroutine starts, so the client cannot connect too early.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    Outcome outcome;

    // Both coroutines capture locals by reference and are detached; this works because `run_for`
    // below drives them before the function returns.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto session = lab::ServerSession::create(*creds, priority, {"h2"});
          if (!session) co_return;
          // The stream only borrows the session, so it is declared after it and destroyed before
          // it. The client side keeps the same order.
          TlsStream stream(std::move(socket), session->get());
          (void)co_await stream.handshake();
        },
        asio::detached);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(io);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                        asio::use_awaitable);
          auto session = ClientSession::create(*config, server_name);
          if (!session) co_return;
          TlsStream stream(std::move(socket), session->get());
          auto done = co_await stream.handshake();
          outcome.ok = done.ok();
          // The protocol and group are read only after success; otherwise they keep their
          // defaults.
          if (done.ok()) {
            outcome.alpn = session->negotiated_alpn();
            outcome.group = gnutls_group_get(session->get());
          }
        },
        asio::detached);
    // Returns as soon as both coroutines have finished. The 30 seconds only bound a handshake that
    // hangs, which then counts as not ok.
    io.run_for(std::chrono::seconds(30));
    return outcome;
  }

  // Leaves the system bundle out, so a successful handshake can only rest on the lab CA.
  RootStore lab_roots() const { return RootStore{false, {ca_->cert_pem()}}; }

  std::unique_ptr<lab::TestCa> ca_;
};

TEST_F(TlsClientTest, AcceptsTrustedServersByNameOrAddress) {
  struct Case {
    const char* name;
    std::string priority;
    std::string server_name;
    lab::KeyType key;
  };
  // The rows cover name matching for DNS, IPv4 and IPv6, then other key types, then a server
  // limited to the last of the client's three groups.
  const Case cases[] = {
      {"dns name", lab::kDefaultServerPriority, "relay.lab", lab::KeyType::EcdsaP256},
      {"ipv4 literal", lab::kDefaultServerPriority, "127.0.0.1", lab::KeyType::EcdsaP256},
      {"ipv6 literal", lab::kDefaultServerPriority, "::1", lab::KeyType::EcdsaP256},
      {"P-384 key", lab::kDefaultServerPriority, "relay.lab", lab::KeyType::EcdsaP384},
      {"Ed25519 key", lab::kDefaultServerPriority, "relay.lab", lab::KeyType::Ed25519},
      {"P-384 group only", "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", "relay.lab",
       lab::KeyType::EcdsaP256},
  };
  for (const auto& c : cases) {
    auto outcome = handshake(c.priority, c.server_name, lab_roots(), c.key);
    EXPECT_TRUE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.alpn, "h2") << c.name;
  }
  // The table checks only success and ALPN, so the P-384 handshake is run again to see that this
  // group was really the one used.
  EXPECT_EQ(handshake("NORMAL:-GROUP-ALL:+GROUP-SECP384R1", "relay.lab", lab_roots()).group,
            GNUTLS_GROUP_SECP384R1);
}

// Sharing must carry over the trust anchors and leave name checks in force: the right name passes,
// "other.lab" fails, and a base with no roots at all makes even "relay.lab" fail.
TEST_F(TlsClientTest, ConfigurationSharingRootsVerifiesAsItsOwn) {
  const auto trusted = handshake(lab::kDefaultServerPriority, "relay.lab", lab_roots(),
                                 lab::KeyType::EcdsaP256, true);
  EXPECT_TRUE(trusted.ok);
  // The base was built for "h3", so "h2" here shows that the derived configuration offers its own
  // ALPN value.
  EXPECT_EQ(trusted.alpn, "h2");
  EXPECT_FALSE(handshake(lab::kDefaultServerPriority, "other.lab", lab_roots(),
                         lab::KeyType::EcdsaP256, true)
                   .ok);
  EXPECT_FALSE(handshake(lab::kDefaultServerPriority, "relay.lab", RootStore{false, {}},
                         lab::KeyType::EcdsaP256, true)
                   .ok);
}

// A refusal does not tell its cause, so each row departs in a single respect from a setup that the
// acceptance test shows to work.
TEST_F(TlsClientTest, RefusesOldProtocolWrongNameAndUnknownCa) {
  struct Case {
    const char* name;
    std::string priority;
    std::string server_name;
    bool trust_lab_ca;
  };
  const Case cases[] = {
      {"TLS 1.2 only", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "relay.lab", true},
      {"wrong host name", lab::kDefaultServerPriority, "other.lab", true},
      {"wrong address", lab::kDefaultServerPriority, "127.0.0.2", true},
      {"unknown CA", lab::kDefaultServerPriority, "relay.lab", false},
      {"no common group", "NORMAL:-GROUP-ALL:+GROUP-SECP521R1", "relay.lab", true},
  };
  for (const auto& c : cases) {
    // The unknown CA row trusts the system bundle instead, which does not contain the CA created
    // for this test.
    const RootStore roots = c.trust_lab_ca ? lab_roots() : RootStore{true, {}};
    EXPECT_FALSE(handshake(c.priority, c.server_name, roots).ok) << c.name;
  }
}

TEST(TlsClientConfig, OffersTheConfiguredAlgorithmsAndOneAlpn) {
  const auto& p = provider();
  EXPECT_EQ(p.cipher_suites,
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                      "TLS_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(p.groups, (std::vector<std::string>{"x25519", "secp256r1", "secp384r1"}));
  // The order matters as well as the content, since the lists state a preference; for signatures
  // the first entry and the count are checked.
  EXPECT_EQ(p.signature_schemes.front(), "ecdsa_secp384r1_sha384");
  EXPECT_EQ(p.signature_schemes.size(), 10u);

  auto config = client_config(RootStore{true, {}}, "h3");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ((*config)->alpn(), "h3");

  // With the system roots off, the text without a certificate is the only input, and building must
  // fail instead of giving a configuration that trusts nothing.
  EXPECT_FALSE(client_config(RootStore{false, {"not a certificate"}}, "h2").ok());
}

TEST(TlsClientConfig, ServerNames) {
  struct Case {
    const char* host;
    bool valid;
  };
  // The trailing dot is accepted because it is stripped first. The bracketed address fails both as
  // an address and as a DNS name.
  const Case cases[] = {
      {"relay.example.net", true},
      {"relay.example.net.", true},
      {"10.0.0.1", true},
      {"2001:db8::1", true},
      {"localhost", true},
      {"", false},
      {"[2001:db8::1]", false},
      {"bad host", false},
      {"a..b", false},
      {"-a.b", false},
      {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_server_name(c.host), c.valid) << c.host;

  auto config = client_config(RootStore{true, {}}, "h2");
  ASSERT_TRUE(config.ok());
  // `create` reaches the same name check through `configure`, so a bad name fails before any
  // connection is needed.
  EXPECT_FALSE(ClientSession::create(*config, "bad host").ok());
}

}  // namespace
}  // namespace veskar::tls
