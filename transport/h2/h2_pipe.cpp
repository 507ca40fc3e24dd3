// HTTP/2 byte pipe on nghttp2: frames in from the reader task, frames out from the writer task.
#include "transport/h2/h2_pipe.h"

#include <asio/experimental/as_tuple.hpp>
#include <cstring>

namespace veskar {
namespace {

// Socket reads take at most one TLS record's worth at a time.
constexpr std::size_t kReadChunk = 16384;
// Frames gathered from nghttp2 before one socket write; fewer, larger TLS records.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Taken bytes kept at the front of a buffer before it is compacted.
constexpr std::size_t kCompactAfter = 64 * 1024;

// A timer with this expiry does not fire by time, so a wait on it completes through cancel();
// events_ and writer_wake_ serve as wake-up signals this way.
constexpr auto kNoExpiry = asio::steady_timer::time_point::max();

// Drops the taken prefix of a buffer. A fully taken buffer is reset at no cost; otherwise bytes
// move only when the prefix is at least 64 KiB and half of the buffer, so a move never copies more
// than it frees. With 65,536 taken of 100,000, the last 34,464 bytes move to the front; with
// 65,536 taken of 200,000, nothing moves yet.
void compact(std::vector<std::uint8_t>& buf, std::size_t& off) {
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off >= kCompactAfter && off * 2 >= buf.size()) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

// The entry points into both strings, so they must live until the submit call returns; without the
// no-copy flags nghttp2 makes its own copies there. The casts exist because the C struct has
// non-const pointers.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The timers take their executor from the stream_ member, as the parameter has been moved from by
// then. This relies on stream_ being declared before them.
H2Pipe::H2Pipe(Role role, tls::TlsStream stream, std::shared_ptr<void> keepalive)
    : role_(role),
      stream_(std::move(stream)),
      keepalive_(std::move(keepalive)),
      events_(stream_.socket().get_executor(), kNoExpiry),
      writer_wake_(stream_.socket().get_executor(), kNoExpiry) {}

// session_ is still null when create() gives up before nghttp2 has made a session.
H2Pipe::~H2Pipe() {
  if (session_) nghttp2_session_del(session_);
}

Result<std::shared_ptr<H2Pipe>, std::string> H2Pipe::create(Role role, tls::TlsStream stream,
                                                            std::shared_ptr<void> keepalive,
                                                            const Settings& settings) {
  // The shared pointer owns the pipe from here on, so each early return below also frees the
  // session through the destructor.
  std::shared_ptr<H2Pipe> pipe(new H2Pipe(role, std::move(stream), std::move(keepalive)));

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return err(std::string("out of memory"));
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Pipe::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Pipe::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Pipe::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Pipe::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Pipe::on_stream_close);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window updates follow what the tunnel has taken, so a slow reader holds the relay back
  // instead of growing our buffer.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_peer_max_concurrent_streams(option, settings.max_concurrent_streams);

  // nghttp2 hands the raw pipe pointer back to the callbacks as `user`. It stays valid because the
  // session is deleted in the pipe's destructor. The callbacks and options are copied into the
  // session, so both can be freed right after, on success or failure.
  int rv = role == Role::Client
               ? nghttp2_session_client_new2(&pipe->session_, callbacks, pipe.get(), option)
               : nghttp2_session_server_new2(&pipe->session_, callbacks, pipe.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return err(std::string(nghttp2_strerror(rv)));

  // ENABLE_PUSH must stay the last entry, because the server branch removes it with pop_back().
  std::vector<nghttp2_settings_entry> entries = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (role == Role::Server) {
    // ENABLE_PUSH is a client's setting only.
    entries.pop_back();
    if (settings.enable_connect_protocol) {
      entries.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
    }
  }
  // This queues the frames without sending them; they leave once start() has the writer running.
  rv = nghttp2_submit_settings(pipe->session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  // The initial window setting covers streams and not the connection, so without this step an 8
  // MiB stream window would still be held to 65,535 bytes. Stream id 0 stands for the connection.
  if (rv == 0) {
    // Raises the connection window from its fixed 65,535 to the target.
    rv = nghttp2_session_set_local_window_size(pipe->session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings.window));
  }
  if (rv != 0) return err(std::string(nghttp2_strerror(rv)));
  return pipe;
}

// Each task holds a shared pointer to the pipe, so dropping the caller's last reference does not
// end them; close() or a failure does. The pipe must already be owned by a shared_ptr. The flag
// keeps a second call from adding another reader and writer on the same session.
void H2Pipe::start() {
  if (started_) return;
  started_ = true;
  auto ex = stream_.socket().get_executor();
  asio::co_spawn(ex, reader(shared_from_this()), asio::detached);
  asio::co_spawn(ex, writer(shared_from_this()), asio::detached);
}

// The flag is set before anyone is woken, so each waiter that resumes finds failed() and ended()
// true and leaves its loop.
void H2Pipe::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();
  notify();
  writer_wake_.cancel();
}

// The tasks' own way to end the pipe, on an I/O or protocol error or when the session is finished.
// It wakes callers and the writer just as close() does.
void H2Pipe::fail() {
  failed_ = true;
  stream_.close();
  notify();
  writer_wake_.cancel();
}

// Wakes whoever is waiting now and leaves no trace for later waiters, so callers must test the
// state before each wait.
void H2Pipe::notify() {
  events_.cancel();
}

// The flag keeps the wake-up even when the writer is inside a socket write, where cancelling the
// timer would reach nobody. writer() clears it before each gathering.
void H2Pipe::wake_writer() {
  // Already pending: the writer is woken, or busy and gathers again before it waits; a cancel
  // per queued packet would only post more wake-ups.
  if (write_pending_) return;
  write_pending_ = true;
  writer_wake_.cancel();
}

Result<void, std::string> H2Pipe::submit_request(const Headers& headers) {
  if (failed()) return err(std::string("connection closed"));
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) nva.push_back(make_nv(name, value));
  // The provider lets nghttp2 pull the body from out_. While out_ is empty, read_outbound defers,
  // which keeps the stream open after the header block.
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &H2Pipe::read_outbound;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  if (id < 0) return err(std::string(nghttp2_strerror(id)));
  // The callbacks, consume() and queue() match on this id; the first request of a client gets id
  // 1.
  stream_id_ = id;
  wake_writer();
  return {};
}

// Needs the stream id that on_begin_headers stored. A null provider makes nghttp2 end the stream
// with the header block, so (403, false) is a complete answer, while (200, true) leaves the stream
// open for queue().
Result<void, std::string> H2Pipe::submit_response(int status, bool open) {
  if (failed() || stream_id_ < 0) return err(std::string("no request to answer"));
  const std::string status_text = std::to_string(status);
  const std::string status_name = ":status";
  nghttp2_nv nva[] = {make_nv(status_name, status_text)};
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &H2Pipe::read_outbound;
  int rv = nghttp2_submit_response(session_, stream_id_, nva, 1, open ? &provider : nullptr);
  if (rv != 0) return err(std::string(nghttp2_strerror(rv)));
  wake_writer();
  return {};
}

// Returns a copy of the first match. The comparison is case-sensitive and HTTP/2 names arrive in
// lower case, so ask in lower case.
std::optional<std::string> H2Pipe::peer_header(std::string_view name) const {
  for (const auto& [n, v] : peer_headers_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The view points into in_ and becomes invalid when consume() compacts or more data arrives, so
// don't keep it across a wait.
std::span<const std::uint8_t> H2Pipe::inbound() const {
  return std::span<const std::uint8_t>(in_).subspan(in_off_);
}

// `n` must not exceed inbound().size(). With automatic window updates off, this is what gives the
// peer window back for the pipe's stream; bytes left untaken hold the sender back. After a failure
// the bytes can still be taken, but the session is left alone.
void H2Pipe::consume(std::size_t n) {
  if (n == 0) return;
  in_off_ += n;
  compact(in_, in_off_);
  if (!failed() && stream_id_ >= 0) {
    nghttp2_session_consume(session_, stream_id_, n);
    // Only a window update now due needs the writer; most calls owe the peer nothing yet.
    if (nghttp2_session_want_write(session_)) wake_writer();
  }
}

// A true result means that something changed, not what; callers go back and test their own
// condition.
asio::awaitable<bool> H2Pipe::wait_event() {
  (void)co_await events_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // notify() and a cancelled task both end the timer wait with the same error, so the task's
  // cancellation state is what tells them apart.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Sets no limit of its own; wait_writable() is how a caller bounds the backlog.
void H2Pipe::queue(std::span<const std::uint8_t> bytes) {
  compact(out_, out_off_);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  if (!failed() && stream_id_ >= 0) {
    // After read_outbound has deferred, nghttp2 does not ask for data again until the stream is
    // resumed. Without this call the new bytes would stay in out_.
    nghttp2_session_resume_data(session_, stream_id_);
    wake_writer();
  }
}

// Counts bytes nghttp2 has not pulled yet, not bytes the peer has received. With a limit of 65,536
// and 70,000 queued, it returns true once at least 4,464 have been pulled and the writer has
// notified.
asio::awaitable<bool> H2Pipe::wait_writable(std::size_t limit) {
  for (;;) {
    if (failed()) co_return false;
    if (pending_outbound() <= limit) co_return true;
    const bool woken = co_await wait_event();
    if (!woken) co_return false;
  }
}

asio::awaitable<void> H2Pipe::reader(std::shared_ptr<H2Pipe> self) {
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!self->failed()) {
    auto n = co_await self->stream_.read_some(buf);
    // close() may have run while the read was suspended; it has already woken everyone, so fail()
    // is not needed.
    if (self->closed_) break;
    if (!n.ok() || n.value() == 0) {
      self->fail();
      break;
    }
    // The receive callbacks run inside this call and copy what they keep, so buf can be reused for
    // the next read.
    const auto rv = nghttp2_session_mem_recv(self->session_, buf.data(), n.value());
    if (rv < 0) {
      self->fail();
      break;
    }
    // Received frames can leave nghttp2 with something to send, such as a SETTINGS or PING
    // acknowledgement, or open the window for data it was holding.
    self->wake_writer();
    // Also announces the data that on_data_chunk appended, as that callback does not notify: one
    // wake-up per read instead of one per DATA frame.
    self->notify();
  }
}

asio::awaitable<void> H2Pipe::writer(std::shared_ptr<H2Pipe> self) {
  std::vector<std::uint8_t> batch;
  while (!self->failed()) {
    // Cleared before gathering, so a wake-up that comes during the gathering or the write sets it
    // again and is not lost.
    self->write_pending_ = false;
    batch.clear();
    // The size is tested before each frame, so a batch can pass the limit by one frame. The bytes
    // are copied because nghttp2's pointer is valid only until the next send call.
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->fail();
        co_return;
      }
      if (n == 0) break;
      batch.insert(batch.end(), data, data + n);
    }
    if (batch.empty()) {
      // Something was queued since the flag was cleared, so gather again instead of sleeping
      // through it.
      if (self->write_pending_) continue;
      if (!nghttp2_session_want_read(self->session_) &&
          !nghttp2_session_want_write(self->session_)) {
        self->fail();  // both sides said GOAWAY and nothing is left to do
        co_return;
      }
      (void)co_await self->writer_wake_.async_wait(
          asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    auto wrote = co_await self->stream_.write_all(batch);
    if (!wrote.ok()) {
      self->fail();
      co_return;
    }
    // Gathering drained out_, so callers in wait_writable() can test again. Notifying after the
    // write ties their pace to the socket.
    self->notify();
  }
}

// Returns 0 even for a refused stream, since an error here would end the whole connection. A
// client's stream id is already set by submit_request().
int H2Pipe::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (self->role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (self->stream_id_ >= 0) {
      // One tunnel per connection.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    self->stream_id_ = frame->hd.stream_id;
  }
  if (frame->hd.stream_id == self->stream_id_ && !self->headers_complete_) {
    self->peer_headers_.clear();
  }
  return 0;
}

int H2Pipe::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  // Once the block is complete, later header fields on the stream are trailers and must not change
  // peer_headers_.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_id_ ||
      self->headers_complete_) {
    return 0;
  }
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (self->role_ == Role::Client && n == ":status") {
    // nghttp2 has checked that :status is three digits.
    self->status_ = std::stoi(v);
  }
  self->peer_headers_.emplace_back(std::move(n), std::move(v));
  return 0;
}

int H2Pipe::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  if (frame->hd.stream_id == self->stream_id_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
    self->remote_ended_ = true;
    self->notify();
  }
  // nghttp2 reports a header block once, after joining any CONTINUATION frames. If a client gets
  // 103 and then 200, the 103 is discarded and headers_complete_ stays false until the 200.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->stream_id_ &&
      (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !self->headers_complete_) {
    if (self->role_ == Role::Client && self->status_ && *self->status_ < 200) {
      self->status_.reset();  // an interim response; the final one follows
      self->peer_headers_.clear();
    } else {
      self->headers_complete_ = true;
    }
    self->notify();
  }
  return 0;
}

int H2Pipe::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  // Bytes of other streams are dropped but still count against the connection window, so they are
  // given back at once; otherwise they would shrink it for good.
  if (stream_id != self->stream_id_) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  self->in_.insert(self->in_.end(), data, data + len);
  return 0;
}

// Covers endings without END_STREAM, such as a reset, so that ended() turns true for those as
// well.
int H2Pipe::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  if (stream_id == self->stream_id_) {
    self->stream_closed_ = true;
    self->notify();
  }
  return 0;
}

// Called from the writer's gathering. With 20,000 bytes queued and room for 16,384 per call, it
// gives 16,384, then 3,616, then defers. It never sets the end-of-data flag, so running empty does
// not end the stream.
ssize_t H2Pipe::read_outbound(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t*, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Pipe*>(user);
  const std::size_t available = self->out_.size() - self->out_off_;
  if (available == 0) return NGHTTP2_ERR_DEFERRED;
  const std::size_t n = std::min(length, available);
  std::memcpy(buf, self->out_.data() + self->out_off_, n);
  self->out_off_ += n;
  compact(self->out_, self->out_off_);
  return static_cast<ssize_t>(n);
}

}  // namespace veskar
