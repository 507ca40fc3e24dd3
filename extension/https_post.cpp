// The token client's HTTPS exchange on Asio coroutines and GnuTLS.
#include "extension/https_post.h"

#include <asio/experimental/as_tuple.hpp>

#include "core/transport.h"
#include "platform/ip_address.h"
#include "platform/secret.h"

namespace veskar {
namespace {

using asio::experimental::as_tuple;
using Outcome = Result<HttpsPost::Response, HttpsPost::Failure>;

// Sends one POST over TLS and reports one result. start launches two coroutines: run connects,
// writes and reads the answer, while watch enforces the total and idle limits. Whichever ends
// first calls finish, which settles the result once and closes what the other waits on; cancel
// does the same without a callback. After a wait the exchange checks finished_ before going on.
// The members are shared without a lock, so the coroutines and cancel must not run at the same
// time.
std::string head(HttpsPost::Request& request, std::size_t bodySize) {
  std::string out = "POST " + request.target.requestTarget() + " HTTP/1.1\r\n";
  out += "Host: " + request.target.authority + "\r\n";
  for (auto& [name, value] : request.headers) {
    out += name + ": " + value + "\r\n";
    // The value is cleared from the request once copied, so the head can be built only once per
    // request.
    secure_clear(value);
  }
  out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  // Asks the server to close after its answer, which also ends a body sent without a length.
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

HttpsPost::HttpsPost(asio::any_io_executor executor, std::shared_ptr<const tls::ClientConfig> tls,
                     net::SocketProtector protect, Limits limits, Done done)
    : executor_(executor),
      tls_(std::move(tls)),
      protect_(std::move(protect)),
      limits_(limits),
      done_(std::move(done)),
      timer_(executor) {}

HttpsPost::~HttpsPost() = default;

std::shared_ptr<HttpsPost> HttpsPost::start(asio::any_io_executor executor,
                                            std::shared_ptr<const tls::ClientConfig> tls,
                                            net::SocketProtector protect, Request request,
                                            Limits limits, Done done) {
  auto post = std::make_shared<HttpsPost>(executor, std::move(tls), std::move(protect), limits,
                                          std::move(done));
  // Must be set before watch starts, since its first pass compares the time with it.
  post->deadline_ = Clock::now() + limits.total;
  post->moved();
  // Each coroutine keeps its own reference in its frame, so the object lives until both end, even
  // if the caller drops the returned pointer.
  auto exchange = post->run(post, std::move(request));
  auto watch = post->watch(post);
  asio::co_spawn(executor, std::move(exchange), asio::detached);
  asio::co_spawn(executor, std::move(watch), asio::detached);
  return post;
}

void HttpsPost::cancel() {
  // Dropped first, so that finish has nobody to call.
  done_ = nullptr;
  finish(err(Failure::io));
}

void HttpsPost::finish(Outcome result) {
  // The first result stands. After a timeout, for example, the closed stream makes the exchange
  // return io, which is ignored here.
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  if (resolver_) resolver_->cancel();
  // Closing ends whatever the exchange waits on; it sees finished_ and stops.
  asio::error_code ec;
  if (stream_) stream_->close();
  if (socket_) socket_->close(ec);
  // Called last, when the timer, the resolver and the connection have already been stopped.
  if (auto done = std::move(done_)) done(std::move(result));
}

asio::awaitable<void> HttpsPost::watch([[maybe_unused]] std::shared_ptr<HttpsPost> self) {
  while (!finished_) {
    const auto now = Clock::now();
    if (now >= deadline_ || now - lastMoved_ >= limits_.idle) {
      finish(err(Failure::timeout));
      break;
    }
    // Sleeps until the nearer limit and then looks again, as there may have been progress. With an
    // idle limit of 10 s and progress at second 8, a wake at second 10 finds 2 s idle and sleeps
    // until second 18, if the deadline is later.
    timer_.expires_at(std::min(deadline_, lastMoved_ + limits_.idle));
    auto [ec] = co_await timer_.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled at the finish, which the loop sees
  }
}

asio::awaitable<void> HttpsPost::run([[maybe_unused]] std::shared_ptr<HttpsPost> self,
                                     Request request) {
  auto result = co_await exchange(std::move(request));
  finish(std::move(result));
}

asio::awaitable<std::optional<HttpsPost::Failure>> HttpsPost::connect(
    const HttpsTarget& target, const MarkedResolverOptions& resolving) {
  std::vector<asio::ip::tcp::endpoint> addresses;
  if (auto ip = IpAddress::parse(target.host)) {
    addresses.emplace_back(to_asio(*ip), target.port);
  } else {
    // The answer comes as a completion on the executor; a shared handler so that the resolver's
    // copyable callback can carry it.
    using Found = Result<MarkedResolver::Addresses, MarkedResolver::Failure>;
    auto found = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Found)>(
        [&](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          resolver_ = MarkedResolver::start(
              executor_, protect_, resolving, target.host, target.port,
              [shared](Found r) mutable { std::move (*shared)(std::move(r)); });
        },
        asio::use_awaitable);
    resolver_.reset();
    // finish may have run during the wait; its result is already reported, so the value returned
    // here is ignored.
    if (finished_) co_return Failure::io;
    if (!found)
      co_return found.error() == MarkedResolver::Failure::protect ? Failure::protect
                                                                  : Failure::resolve;
    addresses = std::move(found).value();
  }
  // Stays resolve if the address list is empty; otherwise the last address tried decides the
  // failure.
  std::optional<Failure> failure = Failure::resolve;
  for (const auto& address : addresses) {
    // Kept in a member, so that finish can close it during the connect.
    socket_.emplace(executor_);
    asio::error_code ec;
    socket_->open(address.protocol(), ec);
    if (ec) {
      failure = Failure::connect;
      continue;
    }
    // An unprotected socket would be routed into the tunnel it is meant to feed.
    if (!protect_ || !protect_(socket_->native_handle())) {
      socket_->close(ec);
      failure = Failure::protect;
      continue;
    }
    auto [connect_ec] = co_await socket_->async_connect(address, as_tuple(asio::use_awaitable));
    if (finished_) co_return Failure::io;
    if (!connect_ec) {
      moved();
      // The outcome is ignored: without the option the exchange still works, only perhaps with
      // more delay.
      socket_->set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::nullopt;
    }
    socket_->close(ec);
    failure = Failure::connect;
  }
  co_return failure;
}

asio::awaitable<Outcome> HttpsPost::exchange(Request request) {
  if (!tls_) co_return err(Failure::tls);
  std::string bytes = head(request, request.body.size()) + request.body;
  // Clears the request text, which holds the header values, on every way out of the coroutine. It
  // refers to bytes, so it must be declared after it.
  struct Wipe {
    std::string& text;
    ~Wipe() { secure_clear(text); }
  } wipe{bytes};

  const auto failure = co_await connect(request.target, request.resolving);
  if (failure) co_return err(*failure);
  auto session = tls::ClientSession::create(tls_, request.target.host);
  if (!session) co_return err(Failure::tls);
  session_.emplace(std::move(session).value());
  // The stream takes over the connected socket and uses the session held in session_, which must
  // therefore stay in place as long as the stream does.
  stream_.emplace(std::move(*socket_), session_->get());
  // From here on finish ends the connection through stream_.
  socket_.reset();
  auto shaken = co_await stream_->handshake();
  if (finished_) co_return err(Failure::io);
  if (!shaken.ok()) co_return err(Failure::tls);
  moved();

  const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
  auto written = co_await stream_->write_all(out);
  if (finished_) co_return err(Failure::io);
  if (!written.ok()) co_return err(Failure::io);
  sent_ = bytes.size();
  moved();

  HttpResponseReader reader(limits_.maxBody);
  std::vector<std::uint8_t> buffer(16 * 1024);
  const std::span<std::uint8_t> in(buffer);
  for (;;) {
    auto n = co_await stream_->read_some(in);
    if (finished_) co_return err(Failure::io);
    if (!n.ok()) co_return err(Failure::io);
    moved();
    // Zero bytes mean the end of the stream. close never returns incomplete, so the loop cannot
    // read on after it.
    const auto state = *n == 0
                           ? reader.close()
                           : reader.feed({reinterpret_cast<const char*>(buffer.data()), n.value()});
    switch (state) {
      case HttpResponseReader::State::incomplete:
        continue;
      case HttpResponseReader::State::complete:
        co_return Response{reader.status(), reader.body()};
      case HttpResponseReader::State::tooLarge:
        co_return err(Failure::tooLarge);
      case HttpResponseReader::State::bad:
        co_return err(Failure::malformed);
    }
  }
}

}  // namespace veskar
