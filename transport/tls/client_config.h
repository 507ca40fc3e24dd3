// The one TLS 1.3 client configuration of the MASQUE transports, on GnuTLS: protocol version,
// cipher suites, key-exchange groups, signature schemes, trust anchors and a single ALPN value.
// Sessions over TCP (HTTP/2) and over QUIC (HTTP/3, through ngtcp2's GnuTLS glue) are made from
// it by `ClientSession::create`.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace veskar::tls {

// What the configuration offers, in the client's order of preference.
struct Provider {
  std::vector<std::string> cipher_suites;      // IANA names
  std::vector<std::string> groups;             // IANA names
  std::vector<std::string> signature_schemes;  // IANA names
  std::string priority;                        // the same as a GnuTLS priority string
};

// The provider every configuration uses. The post-quantum group X25519MLKEM768 and the ML-DSA
// signature schemes are missing: GnuTLS 3.7 implements neither.
const Provider& provider();

// Trust anchors: the system's CA bundle plus any extra PEM roots (a lab CA). Extra roots only
// add trust; nothing here turns verification off.
struct RootStore {
  bool system = true;
  std::vector<std::string> extra_pem;
};

// Process-wide extra roots that `web_pki_roots` adds to the system bundle (set once at start-up
// by a program that trusts a private CA, e.g. the lab).
void set_extra_roots(std::vector<std::string> pem);
RootStore web_pki_roots();

// True when `host` can be a TLS server name: a DNS name or an IP address literal (IPv6 without
// brackets).
bool valid_server_name(std::string_view host);

class ClientConfig {
 public:
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  const std::string& alpn() const { return alpn_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

  // Sets priorities, credentials, the ALPN value, the server name (SNI for DNS names only) and
  // certificate verification against `server_name` on a client session. GnuTLS keeps pointers to
  // the credentials and to `server_name`: both must outlive the session (ClientSession does that).
  Result<void, std::string> configure(gnutls_session_t session,
                                      const std::string& server_name) const;

 private:
  friend Result<std::shared_ptr<const ClientConfig>, std::string> client_config(
      const RootStore& roots, std::string_view alpn);
  friend Result<std::shared_ptr<const ClientConfig>, std::string> client_config(
      std::shared_ptr<const ClientConfig> base, std::string_view alpn);
  ClientConfig() = default;
  Result<void, std::string> init_priority();

  std::string alpn_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  // Set when the credentials are another configuration's, which then frees them.
  std::shared_ptr<const ClientConfig> credentials_owner_;
  gnutls_priority_t priority_ = nullptr;
};

// A configured client session that owns what GnuTLS points into (configuration, server name).
// For QUIC, pass GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA and then
// call ngtcp2_crypto_gnutls_configure_client_session on `get()`.
class ClientSession {
 public:
  static Result<ClientSession, std::string> create(std::shared_ptr<const ClientConfig> config,
                                                   std::string_view server_name,
                                                   unsigned init_flags = GNUTLS_CLIENT);
  ClientSession(ClientSession&&) noexcept = default;
  ClientSession& operator=(ClientSession&&) noexcept = default;
  ~ClientSession();

  gnutls_session_t get() const { return state_->session; }
  // The protocol the server chose, empty when none.
  std::string negotiated_alpn() const;

 private:
  struct State {
    std::shared_ptr<const ClientConfig> config;
    std::string server_name;
    gnutls_session_t session = nullptr;
  };
  explicit ClientSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

// Builds a configuration; fails only when the roots cannot be loaded or the library refuses the
// priorities (a broken build).
Result<std::shared_ptr<const ClientConfig>, std::string> client_config(const RootStore& roots,
                                                                       std::string_view alpn);
// A configuration like `base` offering another ALPN value, over the same trust anchors: the
// system's roots take a few megabytes once loaded, so they are not loaded a second time.
Result<std::shared_ptr<const ClientConfig>, std::string> client_config(
    std::shared_ptr<const ClientConfig> base, std::string_view alpn);

}  // namespace veskar::tls
