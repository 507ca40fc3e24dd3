// One HTTPS POST on a connection of its own, for the token client: the host resolved on sockets
// kept out of the tunnel (MarkedResolver) and each address tried in turn on such a socket, TLS 1.3
// on a client configuration whose roots were loaded once, HTTP/1.1 with the connection closed after
// the answer.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/http_response_reader.h"
#include "extension/https_target.h"
#include "extension/marked_resolver.h"
#include "platform/net/protect_socket.h"
#include "platform/result.h"
#include "transport/tls/client_config.h"
#include "transport/tls/tls_stream.h"

namespace veskar {

class HttpsPost : public std::enable_shared_from_this<HttpsPost> {
 public:
  struct Request {
    HttpsTarget target;
    // Sent besides Host, Content-Length and Connection; values are wiped once written.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whose servers resolve a host name (see MarkedResolver).
    MarkedResolverOptions resolving;
  };
  struct Limits {
    std::chrono::milliseconds total{15000};  // the whole exchange
    std::chrono::milliseconds idle{8000};    // longest with no byte moving either way
    std::size_t maxBody = 1 << 20;
  };
  struct Response {
    int status = 0;
    std::string body;
    bool operator==(const Response&) const = default;
  };
  enum class Failure { resolve, protect, connect, tls, io, timeout, tooLarge, malformed };
  using Done = std::function<void(Result<Response, Failure>)>;

  // Starts on `executor`; `done` runs there exactly once, unless the post is cancelled first.
  static std::shared_ptr<HttpsPost> start(asio::any_io_executor executor,
                                          std::shared_ptr<const tls::ClientConfig> tls,
                                          net::SocketProtector protect, Request request,
                                          Limits limits, Done done);

  // Both on the executor. cancel() ends the exchange without calling `done`.
  void cancel();
  // Bytes of the request written to the connection so far.
  std::size_t sent() const { return sent_; }

  HttpsPost(asio::any_io_executor executor, std::shared_ptr<const tls::ClientConfig> tls,
            net::SocketProtector protect, Limits limits, Done done);
  ~HttpsPost();

 private:
  using Clock = std::chrono::steady_clock;

  // `self` keeps the post alive while the coroutine runs.
  asio::awaitable<void> run(std::shared_ptr<HttpsPost> self, Request request);
  asio::awaitable<Result<Response, Failure>> exchange(Request request);
  asio::awaitable<std::optional<Failure>> connect(const HttpsTarget& target,
                                                  const MarkedResolverOptions& resolving);
  asio::awaitable<void> watch(std::shared_ptr<HttpsPost> self);
  void finish(Result<Response, Failure> result);
  void moved() { lastMoved_ = Clock::now(); }

  asio::any_io_executor executor_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  net::SocketProtector protect_;
  Limits limits_;
  Done done_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Clock::time_point lastMoved_;
  std::unique_ptr<MarkedResolver> resolver_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::optional<tls::ClientSession> session_;
  std::optional<tls::TlsStream> stream_;  // after session_: closed before the session goes
  std::size_t sent_ = 0;
  bool finished_ = false;
};

}  // namespace veskar
