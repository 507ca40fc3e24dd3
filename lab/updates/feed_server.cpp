// The lab feed server: one thread per connection with blocking GnuTLS I/O and one request per
// connection, enough for an updater that makes a few requests a cycle.
#include "lab/updates/feed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lab/pki.h"
#include "lab/tls_server.h"

namespace veskar::lab {
namespace {

constexpr const char* kPriority = "NORMAL:%DISABLE_TLS13_COMPAT_MODE";
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kIdleTimeoutSeconds = 30;

ssize_t push_no_signal(gnutls_transport_ptr_t fd, const void* data, size_t size) {
  return ::send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

}  // namespace

struct FeedServer::Server {
  int listen_fd = -1;
  std::shared_ptr<ServerCredentials> creds;

  mutable std::mutex mutex;
  bool stopping = false;
  std::map<std::string, HttpResponse> routes;
  std::vector<std::string> requests;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  ~Server() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      joining.swap(threads);
    }
    for (auto& t : joining) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      threads.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }

  HttpResponse answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    const std::string path = request.target.substr(0, request.target.find('?'));
    requests.push_back(path);
    if (request.method != "GET") return error_response(405, "method_not_allowed");
    auto it = routes.find(path);
    if (it == routes.end()) return error_response(404, "not_found");
    return it->second;
  }

  void serve(int fd) {
    timeval idle{kIdleTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    auto session = ServerSession::create(creds, kPriority, {"http/1.1"});
    if (!session) return;
    gnutls_session_t s = session->get();
    gnutls_transport_set_int(s, fd);
    gnutls_transport_set_push_function(s, &push_no_signal);
    gnutls_handshake_set_timeout(s, kHandshakeTimeoutMs);
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) return;

    std::string buffer;
    HttpParse parsed;
    char chunk[16384];
    for (;;) {
      parsed = parse_http_request(buffer);
      if (parsed.state != HttpParse::State::incomplete) break;
      const ssize_t n = gnutls_record_recv(s, chunk, sizeof chunk);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const HttpResponse response = parsed.state == HttpParse::State::bad
                                      ? error_response(400, "invalid_request")
                                      : answer(parsed.request);
    const std::string bytes = write_http_response(response);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = gnutls_record_send(s, bytes.data() + sent, bytes.size() - sent);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    gnutls_bye(s, GNUTLS_SHUT_WR);
  }
};

Result<std::unique_ptr<FeedServer>, std::string> FeedServer::start(std::uint16_t port) {
  auto ca = TestCa::create("VESKAR lab update CA");
  if (!ca) return err(ca.error());
  auto identity = ca->issue_server({"localhost"}, {"127.0.0.1"});
  if (!identity) return err(identity.error());
  auto creds = ServerCredentials::create(*identity);
  if (!creds) return err(creds.error());

  std::unique_ptr<FeedServer> service(new FeedServer());
  service->ca_pem_ = ca->cert_pem();
  auto server = std::make_shared<Server>();
  server->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (server->listen_fd < 0 ||
      ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listen_fd, 64) != 0) {
    return err("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  service->port_ = ntohs(addr.sin_port);
  server->creds = std::move(creds).value();
  server->acceptor = std::thread([s = server.get()] { s->accept_loop(); });
  service->server_ = std::move(server);
  return service;
}

FeedServer::~FeedServer() {
  if (server_) server_->stop();
}

std::string FeedServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void FeedServer::serve(const std::string& path, HttpResponse response) {
  std::lock_guard lock(server_->mutex);
  server_->routes[path] = std::move(response);
}

void FeedServer::serve_bytes(const std::string& path, std::string body,
                             const std::string& content_type) {
  serve(path, HttpResponse{200, std::move(body), {}, content_type});
}

std::vector<std::string> FeedServer::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

}  // namespace veskar::lab
