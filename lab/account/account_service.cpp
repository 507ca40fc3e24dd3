// The lab account service's HTTPS server: one thread per connection with blocking GnuTLS I/O,
// which is plenty for tests and the demo and keeps stalls and hang-ups easy to play.
#include "lab/account/account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lab/pki.h"
#include "lab/tls_server.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/safe_dir.h"

namespace veskar::lab {
namespace {

namespace fs = std::filesystem;

// TLS 1.3 only: the service's clients refuse anything older anyway.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kIdleTimeoutSeconds = 30;
constexpr const char* kIssuerFile = "issuer.pem";
constexpr const char* kSignerFile = "directory.seed";

// A client that hangs up first must not end the service with SIGPIPE.
ssize_t push_no_signal(gnutls_transport_ptr_t fd, const void* data, size_t size) {
  return ::send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The issuer and the directory key live in the state folder so that a restarted service keeps
// the keys its relays and clients already trust.
Result<testing::TestIssuer, std::string> load_issuer(const SafeDir& dir) {
  if (auto pem = dir.read(kIssuerFile)) {
    auto issuer = testing::TestIssuer::from_private_key_pem(
        std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
    if (!issuer) return err(std::string("unreadable ") + kIssuerFile);
    return std::move(*issuer);
  }
  auto issuer = testing::TestIssuer::generate();
  if (!dir.write_atomic(kIssuerFile, as_bytes(issuer.private_key_pem()), 0600))
    return err(std::string("cannot write ") + kIssuerFile);
  return issuer;
}

Result<testing::DirectorySigner, std::string> load_signer(const SafeDir& dir) {
  std::array<std::uint8_t, 32> seed{};
  if (auto text = dir.read(kSignerFile)) {
    auto bytes =
        base64_decode(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!bytes || bytes->size() != seed.size())
      return err(std::string("unreadable ") + kSignerFile);
    std::copy(bytes->begin(), bytes->end(), seed.begin());
  } else {
    if (!random_bytes(seed)) return err(std::string("no randomness for the directory key"));
    if (!dir.write_atomic(kSignerFile, as_bytes(base64_encode(seed)), 0600))
      return err(std::string("cannot write ") + kSignerFile);
  }
  return testing::DirectorySigner::from_seed(seed);
}

}  // namespace

Fault Fault::error(int status, std::string_view code) {
  return answer(status, nlohmann::json{{"error", code}}.dump());
}

struct AccountService::Server {
  int listen_fd = -1;
  std::shared_ptr<ServerCredentials> creds;
  std::shared_ptr<AccountRoutes> routes;
  std::string priority;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, std::deque<Fault>> faults;
  std::deque<Fault> connection_faults;
  std::vector<HttpRequest> requests;
  std::size_t connections = 0;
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
    stop_cv.notify_all();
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

  // Waits `delay` or until the service stops; false when it stopped.
  bool wait(std::chrono::milliseconds delay, bool forever = false) {
    std::unique_lock lock(mutex);
    if (forever) {
      stop_cv.wait(lock, [&] { return stopping; });
      return false;
    }
    return !stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  std::optional<Fault> take(std::deque<Fault>& queue) {
    if (queue.empty()) return std::nullopt;
    Fault f = std::move(queue.front());
    queue.pop_front();
    return f;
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
      ++connections;
      open_fds.insert(fd);
      threads.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::optional<Fault> first;
    {
      std::lock_guard lock(mutex);
      first = take(connection_faults);
    }
    if (first) {
      if (first->delay.count() && !wait(first->delay)) return;
      if (first->kind == Fault::Kind::stall) wait({}, true);
      return;  // stall ended by the stop, or a hang-up
    }
    timeval idle{kIdleTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    auto session = ServerSession::create(creds, priority, {"http/1.1"});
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
    HttpResponse response;
    if (parsed.state == HttpParse::State::bad) {
      response = error_response(400, "invalid_request");
    } else {
      const HttpRequest& request = parsed.request;
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        auto it = faults.find(request.method + " " + path);
        if ((it == faults.end() || it->second.empty()) && path.starts_with("/v1/devices/"))
          it = faults.find(request.method + " /v1/devices/*");
        if (it != faults.end()) fault = take(it->second);
      }
      if (fault) {
        if (fault->delay.count() && !wait(fault->delay)) return;
        if (fault->kind == Fault::Kind::stall) return void(wait({}, true));
        if (fault->kind == Fault::Kind::close) return;
        response = {fault->status, fault->body, fault->headers, "application/json"};
      } else {
        response = routes->handle(request);
      }
    }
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

Result<std::unique_ptr<AccountService>, std::string> AccountService::start(
    AccountServiceOptions options) {
  std::error_code ec;
  fs::create_directories(options.state_dir, ec);
  ::chmod(options.state_dir.c_str(), 0700);
  auto dir = SafeDir::open(options.state_dir);
  if (!dir) return err("cannot open state folder " + options.state_dir.string());
  auto issuer = load_issuer(*dir);
  if (!issuer) return err(issuer.error());
  auto signer = load_signer(*dir);
  if (!signer) return err(signer.error());
  auto book = AccountBook::open({options.state_dir, options.device_slots});
  if (!book) return err(book.error());

  std::unique_ptr<AccountService> service(new AccountService());
  service->book_ = std::move(book).value();
  service->signer_ = std::make_shared<const testing::DirectorySigner>(std::move(signer).value());
  service->routes_ = std::make_shared<AccountRoutes>(
      service->book_, std::make_shared<const testing::TestIssuer>(std::move(issuer).value()),
      options.issuer, service->signer_, options.directory,
      [] { return static_cast<std::uint64_t>(std::time(nullptr)); });

  auto ca = TestCa::create("VESKAR lab account CA");
  if (!ca) return err(ca.error());
  auto identity = ca->issue_server(options.dns_names, {options.listen_address});
  if (!identity) return err(identity.error());
  auto creds = ServerCredentials::create(*identity);
  if (!creds) return err(creds.error());
  service->ca_pem_ = ca->cert_pem();

  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, options.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.port);
    len = sizeof *v4;
    service->host_ = options.listen_address;
  } else if (inet_pton(AF_INET6, options.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.port);
    len = sizeof *v6;
    service->host_ = "[" + options.listen_address + "]";
  } else {
    return err("not an address: " + options.listen_address);
  }
  auto server = std::make_shared<Server>();
  server->listen_fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (server->listen_fd < 0 ||
      ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(server->listen_fd, 64) != 0) {
    return err("cannot listen on " + options.listen_address + ":" + std::to_string(options.port) +
               ": " + std::strerror(errno));
  }
  len = sizeof addr;
  ::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  service->port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  server->creds = std::move(creds).value();
  server->routes = service->routes_;
  server->priority = options.tls_priority.empty() ? kPriority : options.tls_priority;
  server->acceptor = std::thread([s = server.get()] { s->accept_loop(); });
  service->server_ = std::move(server);
  return service;
}

AccountService::~AccountService() {
  if (server_) server_->stop();
}

std::string AccountService::base_url() const {
  return "https://" + host_ + ":" + std::to_string(port_) + "/";
}

std::string AccountService::directory_public_key() const {
  return signer_->public_key_base64();
}

std::string AccountService::issuer_keys_json() const {
  std::string out = "[";
  for (const auto& key : routes_->issuer_keys()) {
    if (out.size() > 1) out += ",";
    out += write_issuer_key(key);
  }
  return out + "]";
}

void AccountService::script(const std::string& route, Fault fault) {
  std::lock_guard lock(server_->mutex);
  server_->faults[route].push_back(std::move(fault));
}

void AccountService::script_connection(Fault fault) {
  std::lock_guard lock(server_->mutex);
  server_->connection_faults.push_back(std::move(fault));
}

std::size_t AccountService::connections() const {
  std::lock_guard lock(server_->mutex);
  return server_->connections;
}

std::vector<HttpRequest> AccountService::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

}  // namespace veskar::lab
