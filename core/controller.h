// Inside of CoreController: its fields and locks, the FIFO input queue and the handling of one
// input (state machine step, actions, report to the host).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "core/core_interface.h"
#include "core/datapath.h"
#include "core/race.h"
#include "core/runtime.h"
#include "core/state.h"
#include "core/token_pool.h"

namespace veskar {

// The controller's queued inputs: host events and task results tagged with their generation.
struct RaceFinished {
  RaceResult result;
  std::uint64_t generation = 0;
};
struct SessionEnded {
  std::string reason;
  std::uint64_t generation = 0;
};
struct MigrationFinished {
  std::uint64_t generation = 0;
  bool success = false;
};
using Input = std::variant<Event, RaceFinished, SessionEnded, MigrationFinished>;

// Reason codes raised by the controller itself.
inline constexpr const char* kReasonNoRelays = "no_relays";
inline constexpr const char* kReasonUnknownRelay = "unknown_relay";
inline constexpr const char* kReasonRuntimeUnavailable = "runtime_unavailable";

// Settings pushed when a race is won after the relay table was emptied.
NetworkSettings blocking_settings();

struct CoreController::Inner {
  struct TunnelAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::uint16_t mtu = 0;
  };

  // Guarded by state_mutex.
  struct Guarded {
    explicit Guarded(bool kill_switch_setting)
        : machine(kill_switch_setting), kill_switch(kill_switch_setting) {}
    std::vector<std::string> dns_servers;
    TokenPool tokens;
    std::optional<WgDevice> wg_device;
    std::optional<std::string> remote_address;
    std::optional<TunnelAddresses> tunnel_addresses;
    StateMachine machine;
    std::optional<std::chrono::steady_clock::time_point> migrating_until;
    std::map<std::string, std::vector<Endpoint>> relays;
    std::uint64_t generation = 0;
    TaskHandle race_handle;
    TaskHandle session_handle;
    TaskHandle migration_handle;
    std::shared_ptr<Migrator> migrator;
    std::shared_ptr<PacketSender> packet_sender;
    bool kill_switch = false;
    std::optional<TransportKind> winning_kind;
  };

  Inner(std::shared_ptr<PlatformHooks> hooks, bool kill_switch, CoreOptions options)
      : hooks(std::move(hooks)), options(std::move(options)), guarded(kill_switch) {}

  // Task side: queue a result and drain unless another thread is draining.
  static void submit_from_task(const std::weak_ptr<CoreController>& self_ref, Input input);

  Result<std::shared_ptr<CoreRuntime>, std::string> core_runtime();
  void submit_input(Input input);
  void enqueue_input(Input input);
  void process_input(Input input);
  void detach_device();
  // Destroys a tunnel or migrator on the runtime thread, never under a lock.
  void release_on_runtime(std::shared_ptr<void> object);

  // Phase 3 actions.
  void start_race(const std::string& relay_id);
  void cancel_race();
  void tear_down();
  void migrate();
  std::optional<NetworkSettings> connected_settings(bool relays_were_empty);

  const std::string no_relays_reason = kReasonNoRelays;
  std::weak_ptr<CoreController> self_ref;
  const std::shared_ptr<PlatformHooks> hooks;
  const CoreOptions options;
  const std::shared_ptr<DeviceSlot> current_device = std::make_shared<DeviceSlot>();
  const std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();

  mutable std::mutex state_mutex;
  Guarded guarded;

  std::mutex queue_mutex;
  std::deque<Input> input_queue;
  bool draining = false;

  std::mutex runtime_mutex;
  std::shared_ptr<CoreRuntime> runtime;
};

}  // namespace veskar
