// The lab services' HTTPS listener.
#include "lab/https_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace veskar::lab {
namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kIdleTimeoutSeconds = 30;
constexpr int kBacklog = 64;

// A client that hangs up first must not end the service with SIGPIPE.
ssize_t push_no_signal(gnutls_transport_ptr_t fd, const void* data, size_t size) {
  // The pointer is really the descriptor number that serve() stores with gnutls_transport_set_int,
  // so it is cast back and not dereferenced.
  return ::send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

}  // namespace

Result<std::unique_ptr<HttpsListener>, std::string> HttpsListener::start(
    Options options, Handler handler, OnConnection on_connection) {
  std::unique_ptr<HttpsListener> listener(new HttpsListener());
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // v4 and v6 view the same storage, so the family that parses decides how bind() reads it.
  if (inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.port);
    len = sizeof *v4;
    listener->host_ = options.address;
  } else if (inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.port);
    len = sizeof *v6;
    listener->host_ = "[" + options.address + "]";
  } else {
    return err("not an address: " + options.address);
  }
  listener->listen_fd_.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener->listen_fd_.get();
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    return err("cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
               std::strerror(errno));
  }
  // With port 0 the kernel picks the port at bind, so the real one is read back here.
  len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listener->port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  listener->options_ = std::move(options);
  listener->handler_ = std::move(handler);
  listener->on_connection_ = std::move(on_connection);
  // Started last, because the new threads read the options and callbacks without a lock. The raw
  // pointer stays valid when the unique_ptr moves, and the destructor's stop() joins the thread.
  listener->acceptor_ = std::thread([l = listener.get()] { l->accept_loop(); });
  return listener;
}

void HttpsListener::stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes the destructor harmless after an explicit stop().
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes a thread blocked on the socket but leaves the descriptor open; the
    // connection's own thread closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (listen_fd_) ::shutdown(listen_fd_.get(), SHUT_RDWR);
  // The acceptor ends first, so no connection thread can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mutex_);
    joining.swap(threads_);
  }
  // Joined without the lock, because each connection thread takes mutex_ to remove its descriptor
  // before it ends; holding it here would deadlock.
  for (auto& t : joining) t.join();
  listen_fd_.reset();
}

std::size_t HttpsListener::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void HttpsListener::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Only these two errors are retried; others end the loop, including the one caused by stop()
      // shutting down the listening socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // stop() may have walked open_fds_ between the accept and this lock, so a late connection is
    // closed here instead of being served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] {
      serve(fd);
      // Erase and close share one lock, so stop() cannot shut down a number that the system has
      // already reused.
      std::lock_guard lock(mutex_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

void HttpsListener::serve(int fd) {
  if (on_connection_ && !on_connection_()) return;
  timeval idle{kIdleTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  auto session = ServerSession::create(options_.credentials, options_.priority, {"http/1.1"});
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
    // The whole buffer is parsed again after each read, so a request may arrive split over several
    // TLS records.
    parsed = parse_http_request(buffer);
    if (parsed.state != HttpParse::State::incomplete) break;
    const ssize_t n = gnutls_record_recv(s, chunk, sizeof chunk);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::optional<HttpResponse> response;
  // A malformed request gets its 400 here and never reaches the handler.
  if (parsed.state == HttpParse::State::bad) {
    response = error_response(400, "invalid_request");
  } else {
    response = handler_(parsed.request);
  }
  if (!response) return;
  const std::string bytes = write_http_response(*response);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the data: with a 16384-byte record limit, 40000 bytes go as
    // 16384, 16384 and 7232. A retry repeats the same pointer and size, as GnuTLS requires.
    const ssize_t n = gnutls_record_send(s, bytes.data() + sent, bytes.size() - sent);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // Tells the client that the response ended here and was not cut off, without waiting for its own
  // close notice.
  gnutls_bye(s, GNUTLS_SHUT_WR);
}

}  // namespace veskar::lab
