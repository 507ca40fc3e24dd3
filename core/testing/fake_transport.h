// In-memory transports for tests: scripted connect latency and outcome, tunnels whose packets the
// test injects and observes, and scripted migrators. They keep the transport contract (kind and
// credential checks, socket hook, cancellable waits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/transport.h"
#include "core/wakeup.h"

namespace veskar::testing {

// What one migrate() call does.
struct MigrateScript {
  std::chrono::milliseconds latency{0};
  std::optional<TransportError> error;
};

class FakeMigrator final : public Migrator {
 public:
  std::string describe() const override { return "FakeMigrator"; }
  asio::awaitable<Result<void, TransportError>> migrate() override;

  void script(MigrateScript next);  // used for every call until changed
  int calls() const;
  int completed() const;

 private:
  mutable std::mutex mutex_;
  MigrateScript script_;
  int calls_ = 0;
  int completed_ = 0;
};

// Shared between a FakeTunnel (owned by the core) and the test.
class FakeTunnelControl {
 public:
  // Queues a packet for the tunnel's recv; any thread.
  void inject(Bytes packet);
  // The next recv (and every later one) fails with `error`.
  void fail_recv(TransportError error);
  void fail_send(TransportError error);
  // An abandoned recv ends with no packet (0) instead of throwing.
  void abandon_without_throwing() { abandon_without_throwing_ = true; }
  std::vector<Bytes> sent() const;
  bool destroyed() const;
  bool wait_destroyed(std::chrono::milliseconds timeout) const;
  bool wait_sent(std::size_t count, std::chrono::milliseconds timeout) const;
  // The kind of the transport that opened the tunnel.
  TransportKind kind = TransportKind::wg;

 private:
  friend class FakeTunnel;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Bytes> inbound_;
  std::vector<Bytes> sent_;
  std::optional<TransportError> recv_error_;
  std::optional<TransportError> send_error_;
  bool destroyed_ = false;
  std::atomic<bool> abandon_without_throwing_ = false;
  std::shared_ptr<Wakeup> wake_;
};

struct TunnelShape {
  std::vector<AssignedAddress> assigned;
  std::optional<IpAddress> peer;
  std::shared_ptr<FakeMigrator> migrator;  // only meaningful for masque_h3
};

class FakeTunnel final : public Tunnel {
 public:
  FakeTunnel(std::shared_ptr<FakeTunnelControl> control, TunnelShape shape,
             asio::any_io_executor executor);
  ~FakeTunnel() override;
  std::string describe() const override { return "FakeTunnel"; }
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;
  TunnelStats stats() const override { return {}; }
  std::vector<AssignedAddress> assigned_addresses() const override { return shape_.assigned; }
  std::optional<IpAddress> peer_addr() const override { return shape_.peer; }
  std::shared_ptr<Migrator> migrator() const override { return shape_.migrator; }

 private:
  std::shared_ptr<FakeTunnelControl> control_;
  TunnelShape shape_;
};

// What one connect() does: wait `latency` (cancellable), hand `sockets` descriptors to the socket
// hook, then fail with `error` or open a tunnel.
struct ConnectScript {
  std::chrono::milliseconds latency{0};
  std::optional<TransportError> error;
  TunnelShape tunnel;
  int sockets = 1;
};

struct ConnectRecord {
  Endpoint endpoint;
  TransportCredential credential;
  std::chrono::steady_clock::time_point at;
  bool had_resolver = false;
  std::optional<SocketAddress> resolved;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(TransportKind kind) : kind_(kind) {}
  std::string describe() const override { return "FakeTransport " + hooks_description(); }
  TransportKind kind() const override { return kind_; }
  asio::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(
      const Endpoint& endpoint, const TransportCredential& credential) override;

  // Scripts are used in order; the last one repeats.
  void script(ConnectScript next);
  std::vector<ConnectRecord> connects() const;
  // Controls of the tunnels opened so far, oldest first.
  std::vector<std::shared_ptr<FakeTunnelControl>> tunnels() const;
  std::shared_ptr<FakeTunnelControl> wait_tunnel(std::size_t index,
                                                 std::chrono::milliseconds timeout) const;
  int abandoned() const;  // connects cancelled before they finished

 private:
  // Shared by copies, so that each race gets its own object (and hooks) over one script.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ConnectScript> scripts;
    std::vector<ConnectRecord> connects;
    std::vector<std::shared_ptr<FakeTunnelControl>> tunnels;
    int abandoned = 0;
    int next_fd = 1000;
  };
  TransportKind kind_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The three transports of a race (wg, masque_h3, masque_h2); every race gets fresh copies that
// carry its hooks and share these objects' scripts and records.
struct FakeTransports {
  std::shared_ptr<FakeTransport> wg = std::make_shared<FakeTransport>(TransportKind::wg);
  std::shared_ptr<FakeTransport> h3 = std::make_shared<FakeTransport>(TransportKind::masque_h3);
  std::shared_ptr<FakeTransport> h2 = std::make_shared<FakeTransport>(TransportKind::masque_h2);
  TransportFactory factory();
};

}  // namespace veskar::testing
