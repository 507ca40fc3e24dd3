// A GnuTLS session driven over a non-blocking TCP socket with Asio coroutines: the session reads
// and writes the descriptor itself, and we wait for readiness whenever it would block.
#pragma once

#include <gnutls/gnutls.h>

#include <asio.hpp>
#include <cstdint>
#include <span>

#include "platform/result.h"

namespace veskar::tls {

// A GnuTLS error code (negative), or 0 for the peer's orderly close where that is an error.
using TlsErrorCode = int;

class TlsStream {
 public:
  // Takes the socket; `session` is borrowed and must outlive the stream's use of it.
  TlsStream(asio::ip::tcp::socket socket, gnutls_session_t session);

  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<Result<void, TlsErrorCode>> handshake();
  // Up to buffer.size() bytes; 0 means the peer closed the stream.
  asio::awaitable<Result<std::size_t, TlsErrorCode>> read_some(std::span<std::uint8_t> buffer);
  asio::awaitable<Result<void, TlsErrorCode>> write_all(std::span<const std::uint8_t> bytes);
  void close();

 private:
  asio::awaitable<bool> wait_ready();

  asio::ip::tcp::socket socket_;
  gnutls_session_t session_;
};

}  // namespace veskar::tls
