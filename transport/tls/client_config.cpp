// GnuTLS client configuration shared by the MASQUE transports.
#include "transport/tls/client_config.h"

#include <mutex>

#include "platform/ip_address.h"

namespace veskar::tls {
namespace {

// TLS 1.3 only. Middlebox compatibility mode is off because QUIC forbids it; over TCP it only
// saves a fake ChangeCipherSpec.
constexpr const char* kPriority =
    "NONE:%DISABLE_TLS13_COMPAT_MODE:+VERS-TLS1.3:"
    "+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:"
    "+CTYPE-X509:+COMP-NULL";

// Held both when `set_extra_roots` swaps the list and when `web_pki_roots` copies it, so a reader
// on another thread sees the old list or the new one and no mixture.
std::mutex extra_roots_mutex;
std::vector<std::string> extra_roots;

// Walks the name once, with `label` counting the characters since the last dot. For "a..b" the
// second dot arrives with `label` at 0, so the name is refused as having an empty label.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Drops one root dot only: "a." becomes "a" and passes, while "a.." becomes "a." and fails on
  // its empty last label.
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  // Runs one step past the end so that the last label, which no dot closes, gets the same checks
  // as the others.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      // `host[i - label]` is the label's first character: in "-a.b" the dot at i = 2 has label =
      // 2, which gives host[0]. The zero check above must come first, or `i - 1` would wrap at i =
      // 0.
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace

// The lists repeat `kPriority` by hand, in the same order. Sessions take their settings from
// `kPriority` alone, so a change to the lists must be made there too, or they will describe
// something that is not offered.
const Provider& provider() {
  static const Provider p{
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"x25519", "secp256r1", "secp384r1"},
      {"ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ecdsa_secp521r1_sha512", "ed25519",
       "rsa_pss_rsae_sha512", "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha256", "rsa_pkcs1_sha512",
       "rsa_pkcs1_sha384", "rsa_pkcs1_sha256"},
      kPriority,
  };
  return p;
}

// Replaces the earlier list instead of adding to it. Configurations already built keep the anchors
// they loaded.
void set_extra_roots(std::vector<std::string> pem) {
  std::lock_guard lock(extra_roots_mutex);
  extra_roots = std::move(pem);
}

RootStore web_pki_roots() {
  std::lock_guard lock(extra_roots_mutex);
  return RootStore{true, extra_roots};
}

// The address test is needed for IPv6 literals, because the DNS check refuses a colon.
bool valid_server_name(std::string_view host) {
  return IpAddress::parse(host).has_value() || valid_dns_name(host);
}

// Credentials borrowed from another configuration are left alone here; releasing
// `credentials_owner_` afterwards lets the owner free them.
ClientConfig::~ClientConfig() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_ && !credentials_owner_) gnutls_certificate_free_credentials(credentials_);
}

Result<void, std::string> ClientConfig::init_priority() {
  const char* bad = nullptr;
  // On a refusal `bad` points at the spot in the string that was not understood, which the error
  // text then quotes.
  int rc = gnutls_priority_init2(&priority_, kPriority, &bad, 0);
  if (rc < 0) {
    return err(std::string("TLS priorities refused: ") + gnutls_strerror(rc) + " at " +
               (bad ? bad : "?"));
  }
  return {};
}

Result<std::shared_ptr<const ClientConfig>, std::string> client_config(const RootStore& roots,
                                                                       std::string_view alpn) {
  // The constructor is private, so `make_shared` cannot be used. From here on an early return
  // frees whatever has been allocated, through the destructor.
  std::shared_ptr<ClientConfig> config(new ClientConfig());
  config->alpn_ = std::string(alpn);
  if (gnutls_certificate_allocate_credentials(&config->credentials_) < 0) {
    return err(std::string("cannot allocate TLS credentials"));
  }
  if (roots.system) {
    // A machine without a CA bundle still works with extra roots alone.
    (void)gnutls_certificate_set_x509_system_trust(config->credentials_);
  }
  for (const auto& pem : roots.extra_pem) {
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    int rc =
        gnutls_certificate_set_x509_trust_mem(config->credentials_, &datum, GNUTLS_X509_FMT_PEM);
    // A positive result is the number of certificates loaded. Zero is an error as well, so a PEM
    // entry without a certificate is reported instead of silently adding no trust.
    if (rc <= 0) {
      return err(std::string("extra trust anchor not loaded: ") +
                 (rc < 0 ? gnutls_strerror(rc) : "no certificate in PEM"));
    }
  }
  if (auto priority = config->init_priority(); !priority) return err(priority.error());
  return std::shared_ptr<const ClientConfig>(std::move(config));
}

Result<std::shared_ptr<const ClientConfig>, std::string> client_config(
    std::shared_ptr<const ClientConfig> base, std::string_view alpn) {
  if (!base) return err(std::string("no configuration to share"));
  std::shared_ptr<ClientConfig> config(new ClientConfig());
  config->alpn_ = std::string(alpn);
  // Must be read before `base` is moved from on the next line. The moved pointer then keeps the
  // credentials alive, also through a chain of derived configurations.
  config->credentials_ = base->credentials_;
  config->credentials_owner_ = std::move(base);
  if (auto priority = config->init_priority(); !priority) return err(priority.error());
  return std::shared_ptr<const ClientConfig>(std::move(config));
}

Result<void, std::string> ClientConfig::configure(gnutls_session_t session,
                                                  const std::string& name) const {
  // Checked before the session is touched, so that an unusable name leaves it unchanged.
  if (!valid_server_name(name)) return err(std::string("invalid TLS server name"));
  int rc = gnutls_priority_set(session, priority_);
  if (rc >= 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (rc >= 0) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                         static_cast<unsigned>(alpn_.size())};
    // With flags 0 ALPN is not mandatory: a handshake can succeed with no protocol chosen, and
    // callers have to look at `negotiated_alpn`.
    rc = gnutls_alpn_set_protocols(session, &proto, 1, 0);
  }
  // Server Name Indication carries DNS names only (RFC 6066 section 3).
  if (rc >= 0 && !IpAddress::parse(name)) {
    rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
  }
  if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  // GnuTLS checks no host name unless told: this makes the handshake verify the chain against
  // the trust anchors and the leaf against `server_name` (DNS or IP address SAN).
  gnutls_session_set_verify_cert(session, name.c_str(), 0);
  return {};
}

Result<ClientSession, std::string> ClientSession::create(std::shared_ptr<const ClientConfig> config,
                                                         std::string_view server_name,
                                                         unsigned init_flags) {
  // The state lives on the heap so that moving a ClientSession does not move the name or its
  // characters, to which GnuTLS holds a pointer.
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->server_name = std::string(server_name);
  int rc = gnutls_init(&state->session, init_flags);
  if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  // Wrapped before `configure` runs, so that a failure there still releases the GnuTLS session
  // through the destructor.
  ClientSession session(std::move(state));
  // Passes the stored name, not the parameter, since the pointer has to stay valid until the
  // session ends. `config` must not be null.
  auto configured = session.state_->config->configure(session.get(), session.state_->server_name);
  if (!configured) return err(configured.error());
  return session;
}

// A moved-from object has no state and is skipped. The session is released in the body, before the
// members it points into are destroyed.
ClientSession::~ClientSession() {
  if (state_ && state_->session) gnutls_deinit(state_->session);
}

// The returned bytes belong to the session, hence the copy. The answer is settled only once the
// handshake is done.
std::string ClientSession::negotiated_alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(state_->session, &proto) < 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace veskar::tls
