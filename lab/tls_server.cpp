// GnuTLS server credentials and sessions for lab peers.
#include "lab/tls_server.h"

namespace veskar::lab {

// Loads the PEM certificate and key into one GnuTLS credentials object that sessions can share.
// The owner exists before the allocation, so its destructor frees the handle on the later error
// returns.
Result<std::shared_ptr<ServerCredentials>, std::string> ServerCredentials::create(
    const ServerIdentity& identity) {
  std::shared_ptr<ServerCredentials> out(new ServerCredentials());
  int rc = gnutls_certificate_allocate_credentials(&out->creds_);
  if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  // gnutls_datum_t has no const pointer, hence the casts; the datums only borrow the identity's
  // bytes.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.cert_pem.data())),
                      static_cast<unsigned>(identity.cert_pem.size())};
  gnutls_datum_t key{
      reinterpret_cast<unsigned char*>(const_cast<char*>(identity.key_pem.reveal().data())),
      static_cast<unsigned>(identity.key_pem.size())};
  rc = gnutls_certificate_set_x509_key_mem(out->creds_, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return err(std::string("server key: ") + gnutls_strerror(rc));
  return out;
}

ServerCredentials::~ServerCredentials() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

// Builds a session ready for a handshake. An early error return destroys `s`, which releases
// whatever it holds by then.
Result<ServerSession, std::string> ServerSession::create(std::shared_ptr<ServerCredentials> creds,
                                                         const std::string& priority,
                                                         const std::vector<std::string>& alpn) {
  ServerSession s;
  // GnuTLS keeps a pointer to the credentials and does not copy them, so the session shares their
  // ownership.
  s.creds_ = std::move(creds);
  int rc = gnutls_init(&s.session_, GNUTLS_SERVER);
  if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  const char* bad = nullptr;
  rc = gnutls_priority_set_direct(s.session_, priority.c_str(), &bad);
  if (rc < 0) return err("priority " + priority + ": " + gnutls_strerror(rc));
  rc = gnutls_credentials_set(s.session_, GNUTLS_CRD_CERTIFICATE, s.creds_->get());
  if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  // An empty list leaves ALPN off, and negotiated_alpn then returns an empty string.
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    // The server's list wins, so a test can force a protocol the client did not offer first.
    rc = gnutls_alpn_set_protocols(s.session_, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rc < 0) return err(std::string(gnutls_strerror(rc)));
  }
  return s;
}

// The session is freed in the body, before the members are destroyed, so the credentials it points
// to are still there.
ServerSession::~ServerSession() {
  if (session_) gnutls_deinit(session_);
}

// Empty when no protocol was agreed. The name is copied, since GnuTLS returns a pointer into
// memory of the session.
std::string ServerSession::negotiated_alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) < 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace veskar::lab
