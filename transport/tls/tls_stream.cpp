// GnuTLS over a non-blocking Asio socket.
#include "transport/tls/tls_stream.h"

#include <asio/experimental/as_tuple.hpp>

namespace veskar::tls {

// GnuTLS reads and writes the descriptor directly, so it must be non-blocking: a blocking call
// would stall the whole io_context thread instead of returning GNUTLS_E_AGAIN.
TlsStream::TlsStream(asio::ip::tcp::socket socket, gnutls_session_t session)
    : socket_(std::move(socket)), session_(session) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  gnutls_transport_set_int(session_, socket_.native_handle());
}

asio::awaitable<bool> TlsStream::wait_ready() {
  // The direction of the call that returned GNUTLS_E_AGAIN: 0 reading, 1 writing.
  const auto wait = gnutls_record_get_direction(session_) == 0 ? asio::socket_base::wait_read
                                                               : asio::socket_base::wait_write;
  // `as_tuple` delivers a failed or cancelled wait as a value instead of an exception, and callers
  // see it as false.
  auto [ec] = co_await socket_.async_wait(wait, asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Certificate verification set up on the session runs inside `gnutls_handshake`, so a wrong name
// or unknown CA comes back here as a fatal code.
asio::awaitable<Result<void, TlsErrorCode>> TlsStream::handshake() {
  for (;;) {
    int rc = gnutls_handshake(session_);
    if (rc == GNUTLS_E_SUCCESS) co_return Result<void, TlsErrorCode>{};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      const bool ok_wait = co_await wait_ready();
      if (!ok_wait) co_return err(GNUTLS_E_PUSH_ERROR);
      continue;
    }
    // Other non-fatal codes, such as a warning alert, go round the loop again without waiting.
    if (gnutls_error_is_fatal(rc)) co_return err(rc);
  }
}

asio::awaitable<Result<std::size_t, TlsErrorCode>> TlsStream::read_some(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = gnutls_record_recv(session_, buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      const bool ok_wait = co_await wait_ready();
      if (!ok_wait) co_return err(GNUTLS_E_PULL_ERROR);
      continue;
    }
    // A peer that closes TCP without close_notify has still ended the stream.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (gnutls_error_is_fatal(static_cast<int>(n))) co_return err(static_cast<int>(n));
  }
}

// One call sends at most one record, so a long span takes several rounds: with 16384-byte records,
// 40000 bytes go out as 16384, 16384 and 7232. The caller's bytes must stay valid until the
// coroutine ends. An empty span succeeds without sending.
asio::awaitable<Result<void, TlsErrorCode>> TlsStream::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // GnuTLS keeps the record it started; the retry with the same bytes completes it.
      const bool ok_wait = co_await wait_ready();
      if (!ok_wait) co_return err(GNUTLS_E_PUSH_ERROR);
      continue;
    }
    // A result of 0 is made an error, since retrying without progress could loop forever.
    co_return err(static_cast<int>(n == 0 ? GNUTLS_E_PUSH_ERROR : n));
  }
  co_return Result<void, TlsErrorCode>{};
}

// Closes TCP without sending close_notify. A wait still pending on the socket ends with an error.
void TlsStream::close() {
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace veskar::tls
