// One HTTP/2 connection over TLS that carries a single request stream as a byte pipe, on
// nghttp2 and Asio coroutines. The client sends an extended CONNECT and the server answers it;
// after a 2xx both sides write and read the stream's DATA as plain bytes.
//
// Two tasks serve the connection: a reader (socket -> nghttp2) and a writer (nghttp2 -> socket,
// the only one that writes, so an abandoned caller never cuts a TLS record). Callers wait on
// events and never touch the socket themselves.
#pragma once

#include <nghttp2/nghttp2.h>

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "transport/tls/tls_stream.h"

namespace veskar {

class H2Pipe : public std::enable_shared_from_this<H2Pipe> {
 public:
  enum class Role { Client, Server };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Settings {
    std::uint32_t window = 8 * 1024 * 1024;  // stream and connection receive windows
    std::uint32_t max_frame_size = 16384;
    std::uint32_t max_header_list_size = 16384;
    std::uint32_t max_concurrent_streams = 100;  // assumed of the peer until its SETTINGS
    bool enable_connect_protocol = false;        // servers that accept extended CONNECT
  };

  // `keepalive` holds whatever the TLS session needs to outlive (the session object itself).
  static Result<std::shared_ptr<H2Pipe>, std::string> create(Role role, tls::TlsStream stream,
                                                             std::shared_ptr<void> keepalive,
                                                             const Settings& settings);
  ~H2Pipe();
  H2Pipe(const H2Pipe&) = delete;
  H2Pipe& operator=(const H2Pipe&) = delete;

  // Starts the reader and writer tasks on the stream's executor.
  void start();
  // Ends both tasks and the connection; waiters wake with the pipe ended.
  void close();

  // Client: sends the request; the stream stays open for the pipe.
  Result<void, std::string> submit_request(const Headers& headers);
  // Server: answers the request; with `open` the stream stays open as a pipe, else it ends.
  Result<void, std::string> submit_response(int status, bool open);

  // The peer's header block (request for a server, final response for a client), once complete.
  bool headers_complete() const { return headers_complete_; }
  const Headers& peer_headers() const { return peer_headers_; }
  std::optional<std::string> peer_header(std::string_view name) const;
  // Client: the final response status, once received.
  std::optional<int> status() const { return status_; }

  // Stream bytes received and not yet taken.
  std::span<const std::uint8_t> inbound() const;
  // Takes `n` bytes off the front and gives the peer window for them.
  void consume(std::size_t n);
  // True when nothing more will arrive: the stream or the connection has ended.
  bool ended() const { return remote_ended_ || stream_closed_ || failed_ || closed_; }
  bool failed() const { return failed_ || closed_; }

  // Waits for the next change (headers, data, stream end, failure, bytes written). Returns false
  // when the calling task was cancelled.
  asio::awaitable<bool> wait_event();

  // Queues bytes on the stream.
  void queue(std::span<const std::uint8_t> bytes);
  // Waits while more than `limit` queued bytes wait for nghttp2; false if the connection failed
  // first or the task was cancelled.
  asio::awaitable<bool> wait_writable(std::size_t limit);
  std::size_t pending_outbound() const { return out_.size() - out_off_; }

 private:
  H2Pipe(Role role, tls::TlsStream stream, std::shared_ptr<void> keepalive);

  static asio::awaitable<void> reader(std::shared_ptr<H2Pipe> self);
  static asio::awaitable<void> writer(std::shared_ptr<H2Pipe> self);
  void notify();
  void wake_writer();
  void fail();

  // nghttp2 callbacks
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_outbound(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                               std::uint32_t*, nghttp2_data_source*, void*);

  Role role_;
  tls::TlsStream stream_;
  std::shared_ptr<void> keepalive_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_id_ = -1;

  Headers peer_headers_;
  bool headers_complete_ = false;
  std::optional<int> status_;
  bool stream_closed_ = false;
  bool remote_ended_ = false;  // the peer's END_STREAM arrived
  bool failed_ = false;
  bool closed_ = false;
  bool started_ = false;

  std::vector<std::uint8_t> in_;
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t out_off_ = 0;
  bool write_pending_ = false;

  asio::steady_timer events_;
  asio::steady_timer writer_wake_;
};

}  // namespace veskar
