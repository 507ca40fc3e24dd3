// A QUIC connection on ngtcp2 with GnuTLS, for the client and the server role, driven on one
// Asio executor: packets in, packets out through a send function, its own expiry timer, stream
// data kept until acknowledged, RFC 9221 datagrams, immediate migration and the path events.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transport/quic/datagram_queue.h"
#include "transport/tls/client_config.h"

namespace veskar::quic {

using Endpoint = asio::ip::udp::endpoint;

struct Path {
  Endpoint local;
  Endpoint remote;
  bool operator==(const Path&) const = default;
};

// Tunables of our QUIC endpoints.
inline constexpr std::chrono::seconds kIdleTimeout{30};           // idle timeout we announce
inline constexpr std::uint64_t kMaxDatagramFrameSize = 65535;     // we accept any DATAGRAM frame
inline constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;  // queued datagram bytes kept
inline constexpr std::size_t kDatagramSendBuffer = 1'048'576;     // queued datagram bytes kept
inline constexpr std::uint64_t kStreamWindow = 1 << 20;           // per-stream receive window
inline constexpr std::uint64_t kConnectionWindow = 4 << 20;       // connection receive window
inline constexpr std::uint64_t kMaxStreams = 100;                 // peer-opened streams per kind
inline constexpr std::uint64_t kConnectionIdLimit = 8;  // spare ids we take, for migration
inline constexpr std::size_t kConnectionIdLength = 16;  // our connection ids
// Short header (flags, DCID, packet number up to 4 bytes) and AEAD tag, as in RFC 9001.
inline constexpr std::size_t kShortHeaderFixed = 1 + 4;
inline constexpr std::size_t kAeadTag = 16;
// DATAGRAM frame with a length field: type byte and a two-byte length (RFC 9221 section 4).
inline constexpr std::size_t kDatagramFrameOverhead = 1 + 2;

enum class DatagramRefusal { TooLarge, Unsupported, Closed };

// What the connection tells its owner; called on the executor, never re-entered by the owner
// destroying the connection (owners queue and signal).
struct Events {
  std::function<void()> handshake_completed;
  std::function<void(std::int64_t stream_id, std::span<const std::uint8_t>, bool fin)> stream_data;
  std::function<void(std::int64_t stream_id, std::uint64_t app_error)> stream_reset;
  std::function<void(std::int64_t stream_id)> stream_opened;  // by the peer
  std::function<void(std::span<const std::uint8_t>)> datagram;
  // The validation of a new path ended (true: validated).
  std::function<void(bool validated)> path_validated;
  std::function<void()> closed;
  // Server role: connection ids that must route to this connection (added or retired).
  std::function<void(const ngtcp2_cid&, bool added)> connection_id;
};

// Sends UDP payloads to `to`: `packets` holds datagrams of `segment` bytes each, the last one
// possibly shorter, each to leave as its own datagram. Failures are the network's business (QUIC
// recovers).
using SendFn = std::function<void(const Endpoint& to, std::span<const std::uint8_t> packets,
                                  std::size_t segment)>;

struct ClientOptions {
  std::shared_ptr<const tls::ClientConfig> tls_config;  // its single ALPN value is what we offer
  std::string server_name;  // SNI and the name the certificate must carry
  std::chrono::milliseconds keep_alive{10'000};
};

struct ServerOptions {
  gnutls_certificate_credentials_t credentials = nullptr;  // borrowed
  std::string alpn = "h3";
  std::span<const std::uint8_t> static_secret;  // stateless reset tokens
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Text of why a connection could not be made; for a client, "TLS: " marks a configuration the
  // TLS layer refused (an invalid server name and the like).
  using MakeResult = Result<std::shared_ptr<Connection>, std::string>;

  static MakeResult client(asio::any_io_executor executor, const Path& path,
                           const ClientOptions& options, SendFn send, Events events);
  // A server connection for the client Initial `header` received on `path`.
  static MakeResult server(asio::any_io_executor executor, const Path& path,
                           const ngtcp2_pkt_hd& header, const ServerOptions& options, SendFn send,
                           Events events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the first flight (client) or nothing (server); call once after construction.
  void start();
  // Feeds one received UDP payload that arrived on `path`, then sends what is due.
  // With `send` false the caller batches several packets and calls flush() after the last.
  void on_packet(const Path& path, std::span<const std::uint8_t> packet, bool send = true);
  // Sends whatever is due now.
  void flush();

  bool handshake_completed() const { return handshake_completed_; }
  bool closed() const { return closed_; }
  // The peer's close, or our own reason, as text; empty while open.
  const std::string& close_reason() const { return close_reason_; }

  Result<std::int64_t, std::string> open_bidi_stream();
  Result<std::int64_t, std::string> open_uni_stream();
  // Queues stream bytes (copied); they leave, as flow control allows, once the executor turns.
  Result<void, std::string> write_stream(std::int64_t stream_id, std::span<const std::uint8_t>,
                                         bool fin);
  // Bytes written to a stream and not yet acknowledged.
  std::uint64_t stream_backlog(std::int64_t stream_id) const;
  // Abruptly ends both directions of a stream.
  void reset_stream(std::int64_t stream_id, std::uint64_t app_error);

  // Largest HTTP/3 datagram payload that fits one packet now, capped by what the peer accepts;
  // nullopt when the peer takes no datagrams or the handshake is not done.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues a datagram of `head` followed by `body` (copied into a reused buffer); it leaves once
  // the executor turns.
  Result<void, DatagramRefusal> send_datagram(std::span<const std::uint8_t> head,
                                              std::span<const std::uint8_t> body = {});

  const Path& path() const { return path_; }
  // Moves the connection to `path` at once (client role); validation runs in the background.
  Result<void, std::string> migrate(const Path& path);
  // Completed validations of new paths, and every validation outcome (counts).
  std::uint64_t paths_validated() const { return paths_validated_; }

  // Closes with an application error and sends the CONNECTION_CLOSE; idempotent.
  void close(std::uint64_t app_error, std::string_view reason = {});

  std::vector<ngtcp2_cid> connection_ids() const;
  ngtcp2_conn* native() const { return conn_; }

 private:
  struct SendStream {
    std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged data, in order
    std::uint64_t base = 0;                        // stream offset of chunks.front()[0]
    std::uint64_t sent = 0;                        // offset up to which ngtcp2 took the data
    std::uint64_t end = 0;                         // offset after the last queued byte
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
  };

  Connection(asio::any_io_executor executor, SendFn send, Events events);
  bool init_tls_client(const ClientOptions& options);
  bool init_tls_server(const ServerOptions& options);
  static ngtcp2_callbacks callbacks(bool server);
  void arm_timer();
  void schedule_flush();
  void on_timer();
  void fail(int liberr);
  void mark_closed(std::string reason);
  static std::uint64_t now();
  SendStream* next_stream();
  void set_ngtcp2_path(const Path& path, ngtcp2_path_storage& storage) const;

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t len, void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user,
                                       void* stream_user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t len, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_path_validation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result result, void* user);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data,
                              std::size_t len, void* user);
  static ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref);

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  SendFn send_;
  Events events_;
  ngtcp2_conn* conn_ = nullptr;
  std::optional<tls::ClientSession> client_session_;
  gnutls_session_t session_ = nullptr;  // the client session's, or our own server session
  ngtcp2_crypto_conn_ref conn_ref_{};
  Path path_;
  bool server_ = false;
  bool handshake_completed_ = false;
  bool closed_ = false;
  bool in_callback_ = false;
  bool flush_posted_ = false;
  std::uint64_t armed_expiry_ = UINT64_MAX;  // when the timer fires next, UINT64_MAX: not armed
  std::string close_reason_;
  std::string alpn_;
  std::vector<std::uint8_t> static_secret_;
  std::map<std::int64_t, SendStream> streams_;
  DatagramQueue datagrams_{kDatagramSendBuffer};
  std::uint64_t paths_validated_ = 0;
  std::vector<std::uint8_t> tx_buffer_;
};

}  // namespace veskar::quic
