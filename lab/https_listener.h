// The HTTPS side of lab services: listens on an address, reads one HTTP/1.1 request a
// connection over TLS and writes back what the service's handler answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab/account/http_message.h"
#include "lab/tls_server.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::lab {

// One thread per connection with blocking GnuTLS I/O: plenty for tests and the demo, and it keeps
// a service's stalls and hang-ups easy to play.
class HttpsListener {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // IPv4 or IPv6 literal
    std::uint16_t port = 0;             // 0: any free port
    std::shared_ptr<ServerCredentials> credentials;
    std::string priority = kDefaultServerPriority;  // GnuTLS priority string
  };
  // Runs on the connection's thread before its TLS handshake; false closes it without a word.
  using OnConnection = std::function<bool()>;
  // Runs on the connection's thread for its request; nothing closes it without an answer.
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  static Result<std::unique_ptr<HttpsListener>, std::string> start(Options options, Handler handler,
                                                                   OnConnection on_connection = {});
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;
  ~HttpsListener() { stop(); }

  // Closes every connection and joins its thread; what a handler waits on must end first.
  void stop();

  std::uint16_t port() const { return port_; }
  // The address as a URL has it: "127.0.0.1", "[::1]".
  const std::string& host() const { return host_; }
  // Connections accepted since the start.
  std::size_t connections() const;

 private:
  HttpsListener() = default;
  void accept_loop();
  void serve(int fd);

  Options options_;
  Handler handler_;
  OnConnection on_connection_;
  UniqueFd listen_fd_;
  std::string host_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::size_t connections_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace veskar::lab
