// The tunnel core's one in-process interface: the session object CoreController, the callbacks
// the host implements (PlatformHooks, PacketFlow) and the records that cross between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/transport.h"
#include "platform/packet_burst.h"
#include "platform/result.h"
#include "platform/secret.h"

namespace veskar {

// The interface's transport enumeration; case for case the same as TransportKind.
enum class CoreTransport : std::uint8_t { wg, wgObfs, masqueH3, masqueH2 };
// Case names as the host publishes them: "wg", "wgObfs", "masqueH3", "masqueH2".
std::string_view to_string(CoreTransport transport);
CoreTransport to_core_transport(TransportKind kind);
TransportKind to_transport_kind(CoreTransport transport);

enum class LogLevel : std::uint8_t { error, warn, info, debug };

// Network settings the host applies to its virtual interface.
struct NetworkSettings {
  std::string tunnel_remote_address;        // IP literal, empty when unknown
  std::vector<std::string> ipv4_addresses;  // "address/prefix"
  std::vector<std::string> ipv6_addresses;
  std::vector<std::string> dns_servers;
  std::uint16_t mtu = 0;
  bool operator==(const NetworkSettings&) const = default;
};

struct RelayEndpoint {
  CoreTransport transport = CoreTransport::wg;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_range_end;
  std::optional<std::string> wg_public_key;
  std::vector<std::string> addrs;
  bool operator==(const RelayEndpoint&) const = default;
};

struct RelayConfig {
  std::string relay_id;
  std::vector<RelayEndpoint> endpoints;
  bool operator==(const RelayConfig&) const = default;
};

// The device's WireGuard private key (Base64), trimmed of surrounding white space; never printed.
class WgPrivateKey {
 public:
  WgPrivateKey() = default;
  explicit WgPrivateKey(std::string_view text);
  const SecretString& secret() const { return key_; }
  bool operator==(const WgPrivateKey&) const = default;

 private:
  SecretString key_;
};

struct WgDevice {
  WgPrivateKey private_key;
  std::vector<std::string> ipv4_addresses;
  std::vector<std::string> ipv6_addresses;
  std::vector<std::string> dns_servers;
  std::uint16_t mtu = 0;
  bool operator==(const WgDevice&) const = default;
};

struct SessionStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  bool operator==(const SessionStats&) const = default;
};

// An access token taken back from the pool, with the issuer key id decoded from it.
struct StoredToken {
  SecretString header_value;
  std::string key_id;
  bool operator==(const StoredToken&) const = default;
};

// The state reported to the host. racing, reasserting and blocking carry relay_id; connected
// carries relay_id and transport; failed carries only reason (a snake_case reason code).
struct CoreState {
  enum class Case : std::uint8_t { idle, racing, connected, reasserting, blocking, failed };

  Case state = Case::idle;
  std::string relay_id;
  CoreTransport transport = CoreTransport::wg;
  std::string reason;

  static CoreState idle() { return {}; }
  static CoreState racing(std::string relay) { return {Case::racing, std::move(relay), {}, {}}; }
  static CoreState connected(std::string relay, CoreTransport t) {
    return {Case::connected, std::move(relay), t, {}};
  }
  static CoreState reasserting(std::string relay) {
    return {Case::reasserting, std::move(relay), {}, {}};
  }
  static CoreState blocking(std::string relay) {
    return {Case::blocking, std::move(relay), {}, {}};
  }
  static CoreState failed(std::string why) { return {Case::failed, {}, {}, std::move(why)}; }
  bool operator==(const CoreState&) const = default;
};
// "idle", "racing", "connected", "reasserting", "blocking", "failed".
std::string_view to_string(CoreState::Case state);

// The interface's error. Every case but Unsupported carries a reason; no controller operation
// returns Unsupported, and Token belongs to the token batch.
struct CoreError {
  enum Kind : std::uint8_t { InvalidFd, Unsupported, Runtime, Token };
  Kind kind = Runtime;
  std::string reason;
  bool operator==(const CoreError&) const = default;
};

// Implemented by the host. Calls come without any controller lock held, so they may call back
// into the controller; they should return promptly.
class PlatformHooks {
 public:
  virtual ~PlatformHooks() = default;
  // Present: apply these settings; absent: remove the tunnel's settings. Within one input it
  // always comes before state_changed.
  virtual void set_network_settings(std::optional<NetworkSettings> settings) = 0;
  virtual void state_changed(CoreState state, bool must_block_traffic) = 0;
  // A transport's new socket, to be kept out of the tunnel's routes; false when that failed.
  // Called on the core's worker thread.
  virtual bool protect_socket(int fd) = 0;
  virtual void log(LogLevel level, std::string line) = 0;
};

// The host's packet flow, used when the host reads and writes the virtual interface itself.
class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Whole IP packets out of the tunnel, in the order received, a burst per call from the core's
  // worker thread. The views are valid only during the call: a host that keeps a packet copies
  // it.
  virtual void write_packets(std::span<const std::span<const std::uint8_t>> packets) = 0;
};

// Knobs for embedding the core; the host passes the real transports, tests pass fakes.
struct CoreOptions {
  // Builds each race's transports. Without one every race ends with "nothing_to_try".
  TransportFactory transports;
  // Test seam: consulted before the runtime is built; a returned text fails the build with it.
  std::function<std::optional<std::string>()> runtime_fault;
};

// In-tunnel DNS servers used when the host set none: "100.64.0.1", "fd00:a17::1".
std::vector<std::string> edge_dns_servers();

// A released controller shuts its runtime down on a thread of its own. Before the process exits
// (and between tests) this waits until every controller has been released and its runtime shut
// down; false when `timeout` passed first.
bool wait_for_released_controllers(std::chrono::milliseconds timeout);

// One tunnel session. Every operation may be called from any thread at any time. The five event
// operations queue an input and, when no other thread is draining the queue, handle it (and
// everything queued meanwhile) on the calling thread before returning.
class CoreController : public std::enable_shared_from_this<CoreController> {
 public:
  static std::shared_ptr<CoreController> create(std::shared_ptr<PlatformHooks> hooks,
                                                bool kill_switch, CoreOptions options = {});
  ~CoreController();
  CoreController(const CoreController&) = delete;
  CoreController& operator=(const CoreController&) = delete;

  void connect(std::string relay_id);
  void disconnect();
  void path_changed();
  void network_available();
  void tunnel_lost();

  // Adopts a virtual-interface descriptor (frames carry a 4-byte protocol family header).
  Result<void, CoreError> attach_tun_fd(int fd);
  // Adopts the host's packet flow, with a queue of 1024 packets towards the tunnel.
  void attach_packet_flow(std::shared_ptr<PacketFlow> flow);
  // Offers packets to the packet-flow queue without waiting; what does not fit is dropped.
  void send_packets(std::vector<Bytes> packets);
  // The same for a burst from the host's pool, which gets it back once its packets are sent.
  void send_packets(PooledBurst packets);

  void set_relays(std::vector<RelayConfig> relays);
  void set_wg_device(std::optional<WgDevice> device);
  void set_dns_servers(std::vector<std::string> servers);
  void set_kill_switch(bool enabled);
  bool kill_switch() const;
  bool must_block_traffic() const;
  std::uint32_t access_token_count() const;
  CoreState current_state() const;
  SessionStats session_stats() const;
  // Appends trimmed, non-empty token header values to the pool; the given strings are wiped.
  void add_access_tokens(std::vector<std::string> tokens);
  // Removes up to `max` decodable tokens from the pool, newest first; undecodable ones are
  // dropped silently.
  std::vector<StoredToken> take_access_tokens(std::uint32_t max);

  struct Inner;  // the controller's internals (controller.cpp)

 private:
  CoreController() = default;
  std::unique_ptr<Inner> inner_;
};

}  // namespace veskar
