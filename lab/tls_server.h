// Server side of TLS for lab peers: credentials from a lab identity and sessions with a chosen
// priority string and ALPN list, so tests can play servers the client must refuse.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "lab/pki.h"
#include "platform/result.h"

namespace veskar::lab {

// A modern server: TLS 1.3 and 1.2 with the usual suites and groups.
inline constexpr const char* kDefaultServerPriority = "NORMAL:%DISABLE_TLS13_COMPAT_MODE";

class ServerCredentials {
 public:
  static Result<std::shared_ptr<ServerCredentials>, std::string> create(
      const ServerIdentity& identity);
  ~ServerCredentials();
  gnutls_certificate_credentials_t get() const { return creds_; }

 private:
  ServerCredentials() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// Owns a server session and keeps its credentials alive.
class ServerSession {
 public:
  // `alpn` lists what the server is willing to pick, most preferred first; empty: no ALPN.
  static Result<ServerSession, std::string> create(std::shared_ptr<ServerCredentials> creds,
                                                   const std::string& priority,
                                                   const std::vector<std::string>& alpn);
  ServerSession(ServerSession&& other) noexcept
      : creds_(std::move(other.creds_)), session_(other.session_) {
    other.session_ = nullptr;
  }
  ServerSession& operator=(ServerSession&&) = delete;
  ~ServerSession();
  gnutls_session_t get() const { return session_; }
  std::string negotiated_alpn() const;

 private:
  ServerSession() = default;
  std::shared_ptr<ServerCredentials> creds_;
  gnutls_session_t session_ = nullptr;
};

}  // namespace veskar::lab
