// In-memory transports for tests.
#include "core/testing/fake_transport.h"

#include <algorithm>
#include <cstring>

namespace veskar::testing {

// The mutex is never held across the co_await, since the coroutine may be suspended for the whole
// latency while tests read the counters. The script is copied first, so a later script() call does
// not alter a migration already waiting.
asio::awaitable<Result<void, TransportError>> FakeMigrator::migrate() {
  MigrateScript s;
  {
    std::lock_guard lock(mutex_);
    ++calls_;
    s = script_;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, s.latency);
  co_await timer.async_wait(asio::use_awaitable);
  {
    std::lock_guard lock(mutex_);
    // Counts waits that ran to the end, including those that then return the scripted error. When
    // cancellation makes the wait throw, this step is skipped and calls_ stays ahead of
    // completed_.
    ++completed_;
  }
  if (s.error) co_return err(*s.error);
  co_return Result<void, TransportError>();
}

void FakeMigrator::script(MigrateScript next) {
  std::lock_guard lock(mutex_);
  script_ = std::move(next);
}

int FakeMigrator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeMigrator::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// The Wakeup is copied under the lock and notified after it is released, so a woken recv does not
// run into a held mutex. Without a live tunnel wake_ is null and the packet just waits in the
// queue.
void FakeTunnelControl::inject(Bytes packet) {
  std::shared_ptr<Wakeup> wake;
  {
    std::lock_guard lock(mutex_);
    inbound_.push_back(std::move(packet));
    wake = wake_;
  }
  if (wake) wake->notify();
}

// Wakes a waiting recv so that it sees the error at once. Packets already queued are still
// delivered first, because recv looks at the queue before the error.
void FakeTunnelControl::fail_recv(TransportError error) {
  std::shared_ptr<Wakeup> wake;
  {
    std::lock_guard lock(mutex_);
    recv_error_ = std::move(error);
    wake = wake_;
  }
  if (wake) wake->notify();
}

// Needs no wakeup, because send never waits. The error stays set, so every later send fails and
// its packet is not added to sent_.
void FakeTunnelControl::fail_send(TransportError error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

std::vector<Bytes> FakeTunnelControl::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeTunnelControl::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// The predicate is tested before sleeping, so a tunnel destroyed earlier gives true at once; on
// timeout the result is its last value.
bool FakeTunnelControl::wait_destroyed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return destroyed_; });
}

// Counts every packet since the control was created: after two sends, wait_sent(3) needs just one
// more.
bool FakeTunnelControl::wait_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

FakeTunnel::FakeTunnel(std::shared_ptr<FakeTunnelControl> control, TunnelShape shape,
                       asio::any_io_executor executor)
    : control_(std::move(control)), shape_(std::move(shape)) {
  std::lock_guard lock(control_->mutex_);
  // Set under the lock because connect() publishes the control before it builds the tunnel, so a
  // test thread may already be injecting.
  control_->wake_ = std::make_shared<Wakeup>(executor);
}

FakeTunnel::~FakeTunnel() {
  std::lock_guard lock(control_->mutex_);
  control_->destroyed_ = true;
  // From here on inject() and fail_recv() find no Wakeup and only store their data.
  control_->wake_.reset();
  control_->changed_.notify_all();
}

// The bytes are copied when the coroutine runs, not when it is created, so the span must stay
// valid until the await ends.
asio::awaitable<Result<void, TransportError>> FakeTunnel::send(
    std::span<const std::uint8_t> packet) {
  std::lock_guard lock(control_->mutex_);
  if (control_->send_error_) co_return err(*control_->send_error_);
  control_->sent_.emplace_back(packet.begin(), packet.end());
  control_->changed_.notify_all();
  co_return Result<void, TransportError>();
}

asio::awaitable<Result<std::size_t, TransportError>> FakeTunnel::recv(
    std::span<std::uint8_t> buffer) {
  // A notification only says that something changed, so each pass checks the queue and the error
  // again.
  for (;;) {
    std::shared_ptr<Wakeup> wake;
    {
      // Taken off the queue only here, after the last await: an abandoned recv loses nothing.
      std::lock_guard lock(control_->mutex_);
      if (!control_->inbound_.empty()) {
        Bytes packet = std::move(control_->inbound_.front());
        control_->inbound_.pop_front();
        // A packet longer than the buffer is cut: 1500 bytes into a 1280-byte buffer return 1280,
        // and the rest is gone with the popped packet. An empty packet returns 0.
        std::size_t n = std::min(packet.size(), buffer.size());
        if (n != 0) std::memcpy(buffer.data(), packet.data(), n);
        co_return n;
      }
      if (control_->recv_error_) co_return err(*control_->recv_error_);
      wake = control_->wake_;
    }
    // Awaited with the mutex released, otherwise inject() could not get in to queue the packet
    // that ends the wait.
    const bool notified = co_await wake->wait();
    if (!notified) {
      if (control_->abandon_without_throwing_) co_return std::size_t{0};
      throw_cancelled();
    }
  }
}

asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> FakeTransport::connect(
    const Endpoint& endpoint, const TransportCredential& credential) {
  // Both checks come before the shared state is touched, so a refused connect uses up no script
  // and leaves no record.
  if (endpoint.transport != kind_) co_return err(TransportError{TransportError::Unsupported, {}});
  const bool wg = kind_ == TransportKind::wg;
  if (credential.is_wire_guard() != wg) {
    co_return err(TransportError{TransportError::AuthRejected, {}});
  }
  // The state is held by shared_ptr here and in Abandon, so its mutex and counter still exist when
  // a cancelled coroutine unwinds.
  auto shared = shared_;
  ConnectScript s;
  int first_fd;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->scripts.empty()) {
      // With scripts A and B, the calls get A, B, B and so on. With none, the defaults apply: no
      // latency, no error, one socket.
      s = shared->scripts.front();
      if (shared->scripts.size() > 1) shared->scripts.pop_front();
    }
    // Reserves a block of numbers under the lock, so copies of this transport never overlap: two
    // sockets from 1000 take 1000 and 1001, and the next connect starts at 1002.
    first_fd = shared->next_fd;
    shared->next_fd += s.sockets;
  }
  ConnectRecord record{endpoint, credential, std::chrono::steady_clock::now(),
                       resolver() != nullptr, std::nullopt};
  // The resolver runs outside the mutex, so it may call back into this fake without deadlock.
  if (resolver()) record.resolved = (*resolver())(endpoint.host, endpoint.port);
  {
    std::lock_guard lock(shared->mutex);
    // Recorded before the wait, so a test can see attempts that are still pending or get cancelled
    // later.
    shared->connects.push_back(record);
    shared->changed.notify_all();
  }
  // Runs before the latency wait, so the hook also sees the sockets of attempts that fail or are
  // abandoned.
  for (int i = 0; i < s.sockets; ++i) protect(first_fd + i);

  // Counts an abandoned connect from its destructor, which also runs when the timer wait throws.
  struct Abandon {
    std::shared_ptr<Shared> shared;
    bool finished = false;
    ~Abandon() {
      if (finished) return;
      std::lock_guard lock(shared->mutex);
      ++shared->abandoned;
    }
  } abandon{shared};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, s.latency);
  co_await timer.async_wait(asio::use_awaitable);
  // Set before the error check, so a scripted failure counts as finished and not as abandoned.
  abandon.finished = true;
  if (s.error) co_return err(*s.error);

  auto control = std::make_shared<FakeTunnelControl>();
  // Filled in before the control is published, because kind is not guarded by a mutex.
  control->kind = kind_;
  {
    std::lock_guard lock(shared->mutex);
    shared->tunnels.push_back(control);
    shared->changed.notify_all();
  }
  co_return std::make_unique<FakeTunnel>(control, s.tunnel, ex);
}

// Appends and replaces nothing. If A is already the repeating script, adding B gives one more A
// and then B.
void FakeTransport::script(ConnectScript next) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.push_back(std::move(next));
}

std::vector<ConnectRecord> FakeTransport::connects() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connects;
}

std::vector<std::shared_ptr<FakeTunnelControl>> FakeTransport::tunnels() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tunnels;
}

std::shared_ptr<FakeTunnelControl> FakeTransport::wait_tunnel(
    std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Indexes start at 0, so the size must exceed the index. The lock is held again after the wait,
  // which keeps the access below in range.
  if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->tunnels.size() > index; }))
    return nullptr;
  return shared_->tunnels[index];
}

int FakeTransport::abandoned() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->abandoned;
}

TransportFactory FakeTransports::factory() {
  // The lambda holds its own shared_ptrs, so the factory keeps working after the FakeTransports
  // object is gone.
  return [wg = wg, h3 = h3, h2 = h2](const SocketHook& socket_hook, const ResolverHook& resolver) {
    std::vector<std::shared_ptr<Transport>> list;
    for (const auto& original : {wg, h3, h2}) {
      // The copy constructor copies the pointer to the shared state, so hooks set below affect
      // this copy while scripts and records stay common.
      auto t = std::make_shared<FakeTransport>(*original);
      t->set_socket_hook(socket_hook);
      t->set_resolver(resolver);
      list.push_back(t);
    }
    return list;
  };
}

}  // namespace veskar::testing
