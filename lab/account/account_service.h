// veskar-lab-account in process: an HTTPS server (TLS 1.3, certificate from a throw-away CA)
// in front of the account routes, with scripted faults so that tests can play a service that
// refuses, talks nonsense, stalls or hangs up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lab/account/account_routes.h"
#include "lab/account/http_message.h"
#include "platform/result.h"

namespace veskar::lab {

struct AccountServiceOptions {
  std::string listen_address = "127.0.0.1";            // IPv4 or IPv6 literal
  std::uint16_t port = 0;                              // 0: any free port
  std::vector<std::string> dns_names = {"localhost"};  // also in the certificate
  std::filesystem::path state_dir;  // accounts, issuer and directory keys; created when missing
  std::uint32_t device_slots = 5;
  DirectoryOptions directory;
  IssuerOptions issuer;
  // GnuTLS priority string; empty: TLS 1.3 only. Tests set older versions to be refused.
  std::string tls_priority;
};

// What the service does with the next connection or the next request of a route, instead of
// answering normally.
struct Fault {
  enum class Kind {
    reply,  // answer with `status`, `body` (sent as it is) and `headers`
    stall,  // never answer; the connection stays open until the service stops
    close,  // close the connection without a word
  };
  Kind kind = Kind::reply;
  int status = 500;
  std::string body;
  HttpHeaders headers;
  std::chrono::milliseconds delay{0};  // waited before acting

  static Fault answer(int status, std::string body = {}) {
    return {Kind::reply, status, std::move(body), {}, {}};
  }
  static Fault error(int status, std::string_view code);
  static Fault stall_forever() { return {Kind::stall, 0, {}, {}, {}}; }
  static Fault hang_up() { return {Kind::close, 0, {}, {}, {}}; }
};

class AccountService {
 public:
  static Result<std::unique_ptr<AccountService>, std::string> start(AccountServiceOptions options);
  ~AccountService();  // stops: closes every connection and joins its threads

  // "https://<address or name>:<port>/"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string directory_public_key() const;  // standard Base64
  // JSON array of the issuer key records, as the lab relay's --issuer-keys file takes it.
  std::string issuer_keys_json() const;
  const AccountRoutes& routes() const { return *routes_; }
  AccountBook& book() { return *book_; }

  // Faults are used once each, in the order given. `route` is "METHOD /path" ("POST /v1/tokens";
  // "DELETE /v1/devices/*" for any device).
  void script(const std::string& route, Fault fault);
  // Acts on the next accepted connection before its TLS handshake (stall or close only).
  void script_connection(Fault fault);

  // Connections accepted, and the requests read (in order), since the start.
  std::size_t connections() const;
  std::vector<HttpRequest> requests() const;

  struct Server;

 private:
  AccountService() = default;
  std::shared_ptr<Server> server_;
  std::shared_ptr<AccountBook> book_;
  std::shared_ptr<AccountRoutes> routes_;
  std::shared_ptr<const testing::DirectorySigner> signer_;
  std::string ca_pem_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace veskar::lab
