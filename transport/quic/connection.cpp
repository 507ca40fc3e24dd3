// QUIC connection driver on ngtcp2 0.12 and ngtcp2_crypto_gnutls.
#include "transport/quic/connection.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "platform/random.h"
#include "transport/quic/udp_batch.h"

namespace veskar::quic {

namespace {

constexpr std::size_t kClientDcidLength = 18;  // first destination id the client picks
constexpr int kMaxPacketsPerFlush = 256;       // then yield to the executor and go on
// Room for a run of packets handed to the socket at once; also the most one UDP_SEGMENT send
// may carry over IPv4.
constexpr std::size_t kTxBufferSize = 65507;
// QUIC requires TLS 1.3, so older versions are switched off, and the TLS 1.3 compatibility mode,
// meant for TCP middleboxes, has no place in QUIC.
constexpr char kServerPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// The bytes go straight into the fixed array inside ngtcp2_cid, so `length` must not exceed
// NGTCP2_MAX_CIDLEN (20). The ids made here are 18 and 16 bytes long, apart from those whose
// length ngtcp2 itself asks for.
ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid;
  cid.datalen = length;
  random_bytes({cid.data, length});
  return cid;
}

// `addr.addr` must already point at room for a socket address; set_ngtcp2_path() sees to that by
// zeroing the storage first.
void store_endpoint(const Endpoint& endpoint, ngtcp2_addr& addr) {
  std::memcpy(addr.addr, endpoint.data(), endpoint.size());
  addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

// The copy is capped at the size of an IPv6 socket address, and resize() then gives the endpoint
// its real length, which differs between IPv4 and IPv6 and counts when endpoints are handed to the
// socket.
Endpoint load_endpoint(const ngtcp2_addr& addr) {
  Endpoint endpoint;
  std::memcpy(endpoint.data(), addr.addr,
              std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  endpoint.resize(addr.addrlen);
  return endpoint;
}

// Application error 256 with the reason "bye" gives "application close 256: bye"; without a reason
// the text ends after the number. A close of another type than application reads as "transport
// close".
std::string close_error_text(const ngtcp2_connection_close_error& ccerr) {
  std::string text = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                         ? "application close "
                         : "transport close ";
  text += std::to_string(ccerr.error_code);
  if (ccerr.reasonlen > 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  return text;
}

// These are the limits we announce, so the stream counts say how many streams the peer may open,
// not how many we may. ngtcp2 takes the idle timeout in nanoseconds: 30 s becomes 30,000,000,000.
void default_params(ngtcp2_transport_params& params, bool server) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // HTTP/3 servers never open bidirectional streams.
  params.initial_max_streams_bidi = server ? kMaxStreams : 0;
  params.initial_max_streams_uni = kMaxStreams;
  params.max_idle_timeout = std::chrono::nanoseconds(kIdleTimeout).count();
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
  params.active_connection_id_limit = kConnectionIdLimit;
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, SendFn send, Events events)
    : executor_(executor),
      timer_(executor),
      send_(std::move(send)),
      events_(std::move(events)),
      tx_buffer_(kTxBufferSize) {
  // GnuTLS keeps a pointer to `conn_ref_`, and the ngtcp2 crypto helpers find the connection
  // through it. The object must therefore stay at one address for its whole life.
  conn_ref_.get_conn = &Connection::conn_from_ref;
  conn_ref_.user_data = this;
}

// Handles may be missing here, because client() and server() drop a half-built connection when a
// step fails. A client's GnuTLS session belongs to `client_session_`, which releases it itself;
// freeing it here as well would be a double free.
Connection::~Connection() {
  timer_.cancel();
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_ && !client_session_) gnutls_deinit(session_);
}

// ngtcp2 gets its timestamps from the steady clock because arm_timer() turns its expiry back into
// a time point of a steady_timer. Both must count from the same clock, or the timer would fire at
// the wrong moment.
std::uint64_t Connection::now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_conn* Connection::conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// The table starts zeroed, so events without a handler here stay null. The two roles differ in how
// the first keys arise: a server derives them from the client's Initial, while a client makes them
// itself and must also be able to redo them after a Retry.
ngtcp2_callbacks Connection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &Connection::on_handshake_completed;
  cb.recv_stream_data = &Connection::on_recv_stream_data;
  cb.acked_stream_data_offset = &Connection::on_acked_stream_data;
  cb.stream_open = &Connection::on_stream_open;
  cb.stream_close = &Connection::on_stream_close;
  cb.stream_reset = &Connection::on_stream_reset;
  cb.extend_max_stream_data = &Connection::on_extend_max_stream_data;
  cb.rand = &Connection::on_rand;
  cb.get_new_connection_id = &Connection::on_new_connection_id;
  cb.remove_connection_id = &Connection::on_remove_connection_id;
  cb.path_validation = &Connection::on_path_validation;
  cb.recv_datagram = &Connection::on_recv_datagram;
  return cb;
}

void Connection::set_ngtcp2_path(const Path& path, ngtcp2_path_storage& storage) const {
  // Zeroing also points the path's addresses at the buffers inside `storage`. A copied storage
  // would still point into the first one, so callers fill it in place.
  ngtcp2_path_storage_zero(&storage);
  store_endpoint(path.local, storage.path.local);
  store_endpoint(path.remote, storage.path.remote);
}

// The ngtcp2 connection comes first because the TLS setup attaches its session to it. Each early
// return drops `c`, and the destructor frees whatever had been made by then. Nothing is sent until
// start().
Connection::MakeResult Connection::client(asio::any_io_executor executor, const Path& path,
                                          const ClientOptions& options, SendFn send,
                                          Events events) {
  std::shared_ptr<Connection> c(new Connection(executor, std::move(send), std::move(events)));
  c->path_ = path;
  ngtcp2_cid dcid = random_cid(kClientDcidLength);
  ngtcp2_cid scid = random_cid(kConnectionIdLength);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  ngtcp2_transport_params params;
  default_params(params, false);
  ngtcp2_path_storage ps;
  c->set_ngtcp2_path(path, ps);
  ngtcp2_callbacks cb = callbacks(false);
  // ngtcp2 keeps the raw pointer `c.get()` as user data for the callbacks. That holds because the
  // destructor deletes the ngtcp2 connection, so it cannot outlive the object.
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
  // The "TLS: " prefix is what tells callers a TLS refusal from an ngtcp2 error, so the text is
  // part of the interface.
  if (!c->init_tls_client(options)) return err(std::string("TLS: configuration refused"));
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_, std::chrono::duration_cast<std::chrono::nanoseconds>(options.keep_alive).count());
  return c;
}

Connection::MakeResult Connection::server(asio::any_io_executor executor, const Path& path,
                                          const ngtcp2_pkt_hd& header, const ServerOptions& options,
                                          SendFn send, Events events) {
  std::shared_ptr<Connection> c(new Connection(executor, std::move(send), std::move(events)));
  c->path_ = path;
  c->server_ = true;
  c->alpn_ = options.alpn;
  // The options carry just a view of the secret, while on_new_connection_id() needs it for as long
  // as the connection lives, hence the copy.
  c->static_secret_.assign(options.static_secret.begin(), options.static_secret.end());
  ngtcp2_cid scid = random_cid(kConnectionIdLength);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Our servers are the lab relays, on links whose shortest round trip is tens of microseconds.
  // This library's CUBIC and Reno stop growing the window at about three times the largest
  // delivery rate times that shortest round trip, less than a busy path keeps in flight, so every
  // download through a relay was held by its window. With BBRv2 on the same links it was not.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.initial_ts = now();
  ngtcp2_transport_params params;
  default_params(params, true);
  // The client compares this parameter with the destination id of its first Initial and gives up
  // the handshake if they differ.
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  // The token is computed from the secret and the id rather than drawn at random, so whoever holds
  // the secret can produce it again for a given id without any connection state.
  ngtcp2_crypto_generate_stateless_reset_token(
      params.stateless_reset_token, c->static_secret_.data(), c->static_secret_.size(), &scid);
  ngtcp2_path_storage ps;
  c->set_ngtcp2_path(path, ps);
  ngtcp2_callbacks cb = callbacks(true);
  // The client's source id becomes the destination of our packets, and `scid` is the id the client
  // will address us by from now on.
  int rv = ngtcp2_conn_server_new(&c->conn_, &header.scid, &scid, &ps.path, header.version, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
  if (!c->init_tls_server(options)) return err(std::string("TLS configuration refused"));
  // Announced last, so a failed attempt leaves no route behind at the owner. The id the client
  // picked for its first packet is not reported here; the owner has it in `header.dcid`.
  if (c->events_.connection_id) c->events_.connection_id(scid, true);
  return c;
}

bool Connection::init_tls_client(const ClientOptions& options) {
  if (!options.tls_config) return false;
  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out while early data stays
  // enabled.
  auto session = tls::ClientSession::create(
      options.tls_config, options.server_name,
      GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (!session) return false;
  // The session moves into the member before its raw handle is taken. From here on a filled
  // `client_session_` tells the destructor that the handle is not ours to free.
  client_session_.emplace(std::move(*session));
  session_ = client_session_->get();
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return false;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

// After gnutls_init() succeeds, a failing step just returns false: the session is already in
// `session_`, and the destructor releases it.
bool Connection::init_tls_server(const ServerOptions& options) {
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return false;
  if (gnutls_priority_set_direct(session_, kServerPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, options.credentials) != 0) {
    return false;
  }
  if (!alpn_.empty()) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(alpn_.data()),
                        static_cast<unsigned>(alpn_.size())};
    // With the mandatory flag the handshake fails when the client does not offer our protocol. An
    // empty `alpn_` skips this, and no protocol is negotiated.
    if (gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

void Connection::start() {
  flush();
}

// `path` must be the addresses this packet really travelled between, since ngtcp2 recognises a
// peer's move to another address by them. A packet for a closed connection is ignored.
void Connection::on_packet(const Path& path, std::span<const std::uint8_t> packet, bool send) {
  if (closed_) return;
  auto self = shared_from_this();  // an event handler may drop the owner's reference
  ngtcp2_path_storage ps;
  set_ngtcp2_path(path, ps);
  ngtcp2_pkt_info pi{};
  // Event handlers run inside the read, where ngtcp2 must not be asked to write packets. While the
  // flag is set, flush() returns at once and close() posts itself to the executor.
  in_callback_ = true;
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, packet.data(), packet.size(), now());
  in_callback_ = false;
  if (rv != 0) {
    // Draining means the peer has closed, so its own error becomes our reason and nothing is sent
    // back. A dropped connection also ends silently; other errors go through fail(), which tells
    // the peer.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      mark_closed(close_error_text(ccerr));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      mark_closed(ngtcp2_strerror(rv));
    } else {
      fail(rv);
    }
    return;
  }
  // The packet may have raised the connection-wide send limit, for which no callback is
  // registered, so each blocked stream gets another try.
  for (auto& [id, stream] : streams_) stream.blocked = false;
  if (send) flush();
}

// A stream has work when queued bytes are not yet taken or its end is still to be sent; an empty
// write with `fin` set counts through the second test. The map is ordered, so the lowest stream id
// goes first until it runs dry or blocks.
Connection::SendStream* Connection::next_stream() {
  for (auto& [id, stream] : streams_) {
    if (stream.blocked) continue;
    if (stream.sent < stream.end || (stream.fin && !stream.fin_sent)) return &stream;
  }
  return nullptr;
}

// Each turn of the loop offers ngtcp2 one thing to pack: stream data first, then a datagram once
// no stream can send, and finally nothing, which lets it write acknowledgements, retransmissions
// and probes. Several offers can share a packet. The loop ends when ngtcp2 has no packet to give
// or the packet limit is reached, and the timer is then set for the next deadline.
void Connection::flush() {
  if (!conn_ || closed_ || in_callback_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now();
  // Packets are built back to back into the buffer; a run of equal-sized packets to one
  // address (the last may be shorter) leaves in one send, each packet its own datagram.
  std::size_t max_packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Room for the largest path MTU probe too, so probes are never crowded out.
  max_packet = std::max<std::size_t>(max_packet, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  std::size_t run_bytes = 0, run_segment = 0, run_count = 0;
  Endpoint run_to;
  auto send_run = [&] {
    if (run_bytes > 0) send_(run_to, {tx_buffer_.data(), run_bytes}, run_segment);
    run_bytes = run_count = 0;
  };
  int datagram_misses = 0;
  for (int packets = 0; packets < kMaxPacketsPerFlush;) {
    // The free space only changes once a packet is complete, so a packet ngtcp2 is still
    // building (NGTCP2_ERR_WRITE_MORE) keeps its place.
    if (tx_buffer_.size() - run_bytes < max_packet) send_run();
    std::uint8_t* buf = tx_buffer_.data() + run_bytes;
    const std::size_t size = tx_buffer_.size() - run_bytes;
    SendStream* stream = next_stream();
    std::int64_t stream_id = -1;
    ngtcp2_ssize consumed = -1;
    int accepted = 0;
    bool datagram = false;
    ngtcp2_ssize n;
    if (stream) {
      for (auto& [id, s] : streams_) {
        if (&s == stream) stream_id = id;
      }
      ngtcp2_vec vec{nullptr, 0};
      std::uint64_t offset = stream->base;
      // Finds the chunk holding the next unsent byte. With `base` 1000, chunks of 500 and 300
      // bytes and `sent` 1600, the first chunk ends at 1500 and is passed over; the second gives a
      // skip of 100 and 200 bytes to offer. If just the end of the stream is left, `vec` stays
      // empty.
      for (auto& chunk : stream->chunks) {
        if (stream->sent < offset + chunk.size()) {
          auto skip = static_cast<std::size_t>(stream->sent - offset);
          vec.base = chunk.data() + skip;
          vec.len = chunk.size() - skip;
          break;
        }
        offset += chunk.size();
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // The end may be marked only on an offer that reaches the last queued byte: in the example
      // above, 1600 + 200 must equal `end`.
      if (stream->fin && stream->sent + vec.len == stream->end)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &consumed, flags, stream_id,
                                    &vec, vec.len ? 1 : 0, ts);
      // A negative count means no stream frame was written; zero is a valid count for a bare FIN.
      // If ngtcp2 takes 150 of the 200 bytes, `sent` falls short of `end`, `fin_sent` stays false
      // and the rest is offered again.
      if (consumed >= 0) {
        stream->sent += static_cast<std::uint64_t>(consumed);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->end) {
          stream->fin_sent = true;
        }
      }
    } else if (!datagrams_.empty()) {
      datagram = true;
      auto front = datagrams_.front();
      ngtcp2_vec vec{const_cast<std::uint8_t*>(front.data()), front.size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, size, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
    } else {
      // This call also completes a packet that earlier offers began with the MORE flag; without it
      // such a packet would stay unfinished.
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, nullptr,
                                    NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
    auto pop_datagram = [&] {
      datagrams_.pop();
      datagram_misses = 0;
    };
    if (n < 0) {
      switch (n) {
        // The offer was packed and the packet still has room. No packet is complete, so `packets`
        // and `run_bytes` stay as they are and the next offer goes into the same buffer.
        case NGTCP2_ERR_WRITE_MORE:
          if (datagram && accepted) pop_datagram();
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Marked so that next_stream() passes on to other streams; otherwise this one would be
          // picked again without end.
          if (stream) stream->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The stream can no longer send, so its queue is dropped; left in the map, it would be
          // chosen on every turn.
          if (stream) streams_.erase(stream_id);
          continue;
        case NGTCP2_ERR_INVALID_ARGUMENT:
        case NGTCP2_ERR_INVALID_STATE:
          if (datagram) {  // too large for the peer, or no datagram support after all
            pop_datagram();
            continue;
          }
          [[fallthrough]];
        default:
          // The run must leave first, because fail() writes the closing packet at the start of the
          // same buffer.
          send_run();
          fail(static_cast<int>(n));
          return;
      }
    }
    if (datagram) {
      if (accepted) {
        pop_datagram();
      } else if (n > 0 && ++datagram_misses > 1) {
        pop_datagram();  // did not fit even a fresh packet
      }
    }
    // Zero means there is nothing to send, or congestion control does not allow more now. A later
    // packet or the timer brings us back here.
    if (n == 0) break;
    ++packets;
    const auto length = static_cast<std::size_t>(n);
    // ngtcp2 fills in the destination for each packet, and it can change within one flush while a
    // new path is being validated.
    Endpoint to = load_endpoint(ps.path.remote);
    // Say packets of 1200, 1200 and 700 bytes arrive: the third is shorter, joins and closes the
    // run, and 3100 bytes leave with a segment of 1200. After one of 1200, a packet of 1400 cannot
    // join, as it would be cut at 1200. It is moved 1200 bytes forward over its own start, so the
    // regions overlap and memmove is needed.
    if (run_count > 0 && (length > run_segment || to != run_to)) {
      // This packet cannot join the run: the run leaves, and the packet starts the next one.
      send_(run_to, {tx_buffer_.data(), run_bytes}, run_segment);
      std::memmove(tx_buffer_.data(), buf, length);
      run_bytes = run_count = 0;
    }
    if (run_count == 0) {
      run_segment = length;
      run_to = to;
    }
    run_bytes += length;
    ++run_count;
    // A shorter packet ends a run.
    if (length < run_segment || run_count == kMaxSegments) send_run();
    if (packets == kMaxPacketsPerFlush) {
      // A weak pointer, so a pending continuation does not keep alive a connection its owner has
      // dropped.
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }
  send_run();
  arm_timer();
}

// If the timer is armed for 500 and ngtcp2 now says 800, it still fires at 500, finds little to do
// and is armed again for 800. If ngtcp2 says 300, the timer moves forward. With no deadline the
// expiry is UINT64_MAX and nothing is armed.
void Connection::arm_timer() {
  if (closed_) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // A timer already due earlier stays: firing early costs one look at the expiry, while
  // re-arming on every packet would cost a cancelled wait each time.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  // Setting a new time cancels the earlier wait, whose handler then gets an error and returns
  // without touching `armed_expiry_`.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      // Cleared before on_timer(), or arm_timer() would take the spent deadline for a timer still
      // running and not arm the next one.
      self->armed_expiry_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

void Connection::on_timer() {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  // An idle timeout ends a QUIC connection silently, so no closing packet is written.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    mark_closed("idle timeout");
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();  // re-arms the timer
}

// Ends the connection after an ngtcp2 error and tells the peer why, as far as a packet can still
// be written. It uses the start of `tx_buffer_`, so nothing unsent may be waiting there.
void Connection::fail(int liberr) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  // For a TLS failure the general error is replaced by the alert GnuTLS raised, which tells the
  // peer more.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                              tx_buffer_.size(), &ccerr, now());
  if (n > 0) {
    send_(load_endpoint(ps.path.remote), {tx_buffer_.data(), static_cast<std::size_t>(n)},
          static_cast<std::size_t>(n));
  }
  mark_closed(ngtcp2_strerror(liberr));
}

void Connection::close(std::uint64_t app_error, std::string_view reason) {
  if (closed_ || !conn_) return;
  if (in_callback_) {
    // The reason is copied because the caller's view may be gone when the task runs, and the
    // strong pointer keeps the connection alive until its closing packet is sent.
    asio::post(executor_, [self = shared_from_this(), app_error, r = std::string(reason)] {
      self->close(app_error, r);
    });
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, app_error, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                              tx_buffer_.size(), &ccerr, now());
  if (n > 0) {
    send_(load_endpoint(ps.path.remote), {tx_buffer_.data(), static_cast<std::size_t>(n)},
          static_cast<std::size_t>(n));
  }
  mark_closed("closed locally");
}

// Each way of closing ends here, and the first reason stays. The event is posted rather than
// called, so the owner hears of it outside of any ngtcp2 call; if the connection is destroyed
// before that, the event is dropped.
void Connection::mark_closed(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  timer_.cancel();
  if (events_.closed) {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->events_.closed) self->events_.closed();
    });
  }
}

Result<std::int64_t, std::string> Connection::open_bidi_stream() {
  if (closed_) return err(std::string("connection closed"));
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
  // Creates the empty send queue. The call fails while the peer's stream limit is used up, and the
  // caller may try again later.
  streams_[id];
  return id;
}

Result<std::int64_t, std::string> Connection::open_uni_stream() {
  if (closed_) return err(std::string("connection closed"));
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
  streams_[id];
  return id;
}

// Each write becomes a chunk of its own. ngtcp2 keeps pointers to stream data until it is
// acknowledged, so a chunk must not move or change; adding and removing at the ends of a deque
// leaves the others in place. A stream opened by the peer gets its queue at the first write here.
Result<void, std::string> Connection::write_stream(std::int64_t stream_id,
                                                   std::span<const std::uint8_t> data, bool fin) {
  if (closed_) return err(close_reason_.empty() ? std::string("connection closed") : close_reason_);
  auto& stream = streams_[stream_id];
  if (stream.fin) return err(std::string("stream already finished"));
  if (!data.empty()) {
    stream.chunks.emplace_back(data.begin(), data.end());
    stream.end += data.size();
  }
  stream.fin = fin;
  schedule_flush();
  return {};
}

// `base` advances by whole chunks, so the figure can exceed what is truly unacknowledged: with
// chunks of 500 and 300 bytes and 600 acknowledged, it is 300, not 200. An unknown stream gives 0.
std::uint64_t Connection::stream_backlog(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second.end - it->second.base;
}

// Queued bytes are discarded at once. Called from an event handler during a read, the flush here
// does nothing, and the reset leaves with the flush that follows the packet.
void Connection::reset_stream(std::int64_t stream_id, std::uint64_t app_error) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream(conn_, stream_id, app_error);
  streams_.erase(stream_id);
  flush();
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (!conn_ || closed_ || !handshake_completed_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size <= kDatagramFrameOverhead) return std::nullopt;
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // With a 1200-byte UDP payload and a 16-byte destination id, the overhead is 5 + 16 + 16 + 3 =
  // 40, leaving 1160. A peer that accepts frames of 1000 bytes brings the result down to 997. The
  // checks around this keep the unsigned subtractions from wrapping.
  std::size_t overhead =
      kShortHeaderFixed + ngtcp2_conn_get_dcid(conn_)->datalen + kAeadTag + kDatagramFrameOverhead;
  if (payload <= overhead) return std::nullopt;
  std::size_t size = payload - overhead;
  return std::min<std::uint64_t>(size, params->max_datagram_frame_size - kDatagramFrameOverhead);
}

Result<void, DatagramRefusal> Connection::send_datagram(std::span<const std::uint8_t> head,
                                                        std::span<const std::uint8_t> body) {
  if (closed_) return err(DatagramRefusal::Closed);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return err(DatagramRefusal::Unsupported);
  // Without a limit, for instance when the handshake is unfinished, the refusal is TooLarge. The
  // size is checked against the path as it is now; should it shrink before sending, flush() drops
  // a datagram that no longer fits.
  auto limit = max_datagram_size();
  if (!limit || head.size() + body.size() > *limit) return err(DatagramRefusal::TooLarge);
  // Under congestion the oldest datagrams give way (the queue keeps to its budget).
  datagrams_.push(head, body);
  schedule_flush();
  return {};
}

void Connection::schedule_flush() {
  // Writes made in one turn of the executor leave together, in as few packets as they fit.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before the flush, so that a write made while it runs can post another one.
      self->flush_posted_ = false;
      self->flush();
    }
  });
}

// `path_` changes only once ngtcp2 has agreed, so after a refusal it still names the old path. The
// flush sends the first packets over the new one.
Result<void, std::string> Connection::migrate(const Path& path) {
  if (closed_) return err(std::string("connection closed"));
  ngtcp2_path_storage ps;
  set_ngtcp2_path(path, ps);
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &ps.path, now());
  if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
  path_ = path;
  flush();
  return {};
}

std::vector<ngtcp2_cid> Connection::connection_ids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  return ids;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Set before the event, because max_datagram_size() gives nothing until then and the handler may
  // ask for it.
  self->handshake_completed_ = true;
  if (self->events_.handshake_completed) self->events_.handshake_completed();
  return 0;
}

// `data` belongs to ngtcp2 and is valid just for this call, so a handler that needs it later must
// copy it. Both windows are then reopened by `len`; without that a stream would stall after 1 MiB
// and the whole connection after 4 MiB.
int Connection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (self->events_.stream_data) {
    self->events_.stream_data(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  }
  // The owner takes the bytes at once, so the peer may send more straight away.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

// Frees chunks that are acknowledged in full. With `base` 1000 and chunks of 500 and 300 bytes, an
// acknowledgement up to 1600 drops the first and moves `base` to 1500; the second stays until 1800
// is reached. A stream that was reset is no longer in the map.
int Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                     std::uint64_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto& stream = it->second;
  const std::uint64_t acked = offset + len;
  while (!stream.chunks.empty() && stream.base + stream.chunks.front().size() <= acked) {
    stream.base += stream.chunks.front().size();
    stream.chunks.pop_front();
  }
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->events_.stream_opened) self->events_.stream_opened(id);
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                                void* user, void*) {
  static_cast<Connection*>(user)->streams_.erase(id);
  return 0;
}

// The peer has given up its sending side alone, so our queue for the stream stays and can still be
// sent.
int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                std::uint64_t app_error, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (self->events_.stream_reset) self->events_.stream_reset(id, app_error);
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
  auto* self = static_cast<Connection*>(user);
  if (auto it = self->streams_.find(id); it != self->streams_.end()) it->second.blocked = false;
  return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes({dest, len});
}

// Runs in both roles. A server derives the reset token from its secret, as for its first id, while
// a client has no secret and uses random bytes. The owner must learn of the id, since the peer may
// address packets to it from then on.
int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  *cid = random_cid(len);
  if (self->server_) {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->static_secret_.data(),
                                                     self->static_secret_.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  } else {
    random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  }
  if (self->events_.connection_id) self->events_.connection_id(*cid, true);
  return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->events_.connection_id) self->events_.connection_id(*cid, false);
  return 0;
}

// The counter takes in successes alone, while the event also reports failed validations.
int Connection::on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                                   ngtcp2_path_validation_result result, void* user) {
  auto* self = static_cast<Connection*>(user);
  bool ok = result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS;
  if (ok) ++self->paths_validated_;
  if (self->events_.path_validated) self->events_.path_validated(ok);
  return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                 std::size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->events_.datagram) self->events_.datagram({data, len});
  return 0;
}

}  // namespace veskar::quic
