// CoreController: operations of the core interface, the input queue drained by whichever thread
// finds it idle, and the four phases of handling one input. No callback is ever made, and no
// tunnel is destroyed, while one of the controller's locks is held.
#include "core/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/migration.h"

namespace veskar {

namespace {

// Handles connect, disconnect, network events and task results as inputs on one queue, drained by
// one thread at a time. process_input drops results of an outdated generation, steps the state
// machine under state_mutex, runs the returned actions and reports a changed state through the
// hooks. The actions start or abort coroutines on the runtime, and their results return through
// submit_from_task. Raising the generation is what makes earlier results stale. Setters and
// getters bypass the queue and just lock state_mutex, so a setter can take effect between two
// phases of an input.
CoreState to_core_state(const State& s) {
  switch (s.state) {
    case State::Case::idle:
      return CoreState::idle();
    case State::Case::racing:
      return CoreState::racing(s.relay);
    case State::Case::connected:
      return CoreState::connected(s.relay, to_core_transport(s.kind));
    case State::Case::reasserting:
      return CoreState::reasserting(s.relay);
    case State::Case::blocking:
      return CoreState::blocking(s.relay);
    case State::Case::failed:
      return CoreState::failed(s.reason);
  }
  return CoreState::idle();
}

bool is_masque(TransportKind kind) {
  return kind == TransportKind::masque_h3 || kind == TransportKind::masque_h2;
}

// Holds the controller weakly, so a running race does not keep it alive. An aborted race submits
// nothing, and a tunnel it has won is destroyed with the coroutine. The generation is the one the
// race was started under.
asio::awaitable<void> race_task(std::vector<std::shared_ptr<Transport>> transports, RacePlan plan,
                                std::vector<Endpoint> endpoints,
                                std::shared_ptr<std::atomic<bool>> protect_failed,
                                std::weak_ptr<CoreController> self_ref, std::uint64_t generation,
                                TaskHandle self) {
  RaceResult result = co_await run_race(std::move(transports), std::move(plan),
                                        std::move(endpoints), std::move(protect_failed));
  if (self->aborted()) co_return;
  CoreController::Inner::submit_from_task(self_ref, RaceFinished{std::move(result), generation});
}

// Owns the tunnel for the whole session and shares the slot, hooks and counters, so it can go on
// using them after the controller is gone. An abort means the session was ended on purpose, so no
// loss is reported.
asio::awaitable<void> session_task(std::unique_ptr<Tunnel> tunnel, std::shared_ptr<DeviceSlot> slot,
                                   std::shared_ptr<PlatformHooks> hooks,
                                   std::shared_ptr<SessionCounters> counters,
                                   std::weak_ptr<CoreController> self_ref, std::uint64_t generation,
                                   TaskHandle self) {
  std::string reason = co_await run_session(std::move(tunnel), std::move(slot), std::move(hooks),
                                            std::move(counters), self);
  if (self->aborted()) co_return;
  CoreController::Inner::submit_from_task(self_ref, SessionEnded{std::move(reason), generation});
}

// Shares the migrator, so tear_down can let go of its own reference while a migration is still
// running.
asio::awaitable<void> migration_task(std::shared_ptr<Migrator> migrator,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::weak_ptr<CoreController> self_ref,
                                     std::uint64_t generation, TaskHandle self) {
  bool success = co_await run_migration(std::move(migrator), deadline);
  if (self->aborted()) co_return;
  CoreController::Inner::submit_from_task(self_ref, MigrationFinished{generation, success});
}

}  // namespace

bool wait_for_released_controllers(std::chrono::milliseconds timeout) {
  return CoreRuntime::wait_for_owners(timeout);
}

// The first address comes from a block reserved for documentation, so it leads to no real relay.
// connected_settings returns these settings when the relay table was empty.
NetworkSettings blocking_settings() {
  return NetworkSettings{"192.0.2.1", {"10.64.0.2/32"}, {"fd00:a17::2/128"}, {"10.64.0.1"}, 1280};
}

// ---- the interface ---------------------------------------------------------------------------

std::shared_ptr<CoreController> CoreController::create(std::shared_ptr<PlatformHooks> hooks,
                                                       bool kill_switch, CoreOptions options) {
  std::shared_ptr<CoreController> controller(new CoreController());
  controller->inner_ = std::make_unique<Inner>(std::move(hooks), kill_switch, std::move(options));
  // Can be set only once a shared_ptr owns the controller. Tasks receive copies of it, so it must
  // be in place before the first input.
  controller->inner_->self_ref = controller;
  CoreRuntime::register_owner();
  return controller;
}

// The last reference may be the one submit_from_task holds for a moment, so this can run on a
// runtime thread, which cannot wait for its own end.
CoreController::~CoreController() {
  // Nobody else can reach the controller now: no lock needed.
  std::shared_ptr<CoreRuntime> runtime = std::move(inner_->runtime);
  // Devices and migrators hold I/O objects of the runtime: they must go before it does.
  std::vector<std::shared_ptr<void>> bound = {inner_->current_device->publish(nullptr),
                                              std::move(inner_->guarded.migrator)};
  inner_->current_device->close();
  CoreRuntime::shutdown_detached(std::move(runtime), std::move(bound));
}

// Like the four calls below, this queues an event. If no drain is running, the caller's thread
// handles it, and whatever is queued behind it, before returning; otherwise the call returns at
// once, also when made from inside a hook.
void CoreController::connect(std::string relay_id) {
  inner_->submit_input(Event::connect(std::move(relay_id)));
}
void CoreController::disconnect() {
  inner_->submit_input(Event::disconnect());
}
void CoreController::path_changed() {
  inner_->submit_input(Event::path_changed());
}
void CoreController::network_available() {
  inner_->submit_input(Event::network_available());
}
void CoreController::tunnel_lost() {
  inner_->submit_input(Event::tunnel_lost());
}

// A descriptor that fails one of the first two checks still belongs to the caller. After them the
// caller must not close it, even when an error is returned.
Result<void, CoreError> CoreController::attach_tun_fd(int fd) {
  if (fd < 0) return err(CoreError{CoreError::InvalidFd, os_error_text(EBADF)});
  if (::fcntl(fd, F_GETFD) < 0) return err(CoreError{CoreError::InvalidFd, os_error_text(errno)});
  // From here the descriptor is ours.
  auto runtime = inner_->core_runtime();
  if (!runtime) {
    ::close(fd);
    return err(CoreError{CoreError::Runtime, runtime.error()});
  }
  auto tun = TunFd::adopt(runtime.value()->executor(), fd);
  if (!tun) return err(CoreError{CoreError::InvalidFd, tun.error()});
  auto device = std::make_shared<TunDevice>(std::move(tun).value());

  // Declared outside the locked block so that the old sender is destroyed after state_mutex is
  // released. Taking it away also stops send_packets from feeding the queue of a replaced packet
  // flow.
  std::shared_ptr<PacketSender> old_sender;
  {
    std::lock_guard lock(inner_->state_mutex);
    old_sender = std::move(inner_->guarded.packet_sender);
  }
  inner_->release_on_runtime(inner_->current_device->publish(std::move(device)));
  return {};
}

// The sender and the device share one queue: send_packets puts packets in through the sender and
// FlowDevice is given the same queue. The sender is installed first, so packets offered before the
// device is published go to the new queue.
void CoreController::attach_packet_flow(std::shared_ptr<PacketFlow> flow) {
  auto queue = std::make_shared<PacketQueue>();
  auto sender = std::make_shared<PacketSender>(queue);
  std::shared_ptr<PacketSender> old_sender;
  {
    std::lock_guard lock(inner_->state_mutex);
    old_sender = std::exchange(inner_->guarded.packet_sender, sender);
  }
  inner_->release_on_runtime(
      inner_->current_device->publish(std::make_shared<FlowDevice>(std::move(flow), queue)));
}

void CoreController::send_packets(std::vector<Bytes> packets) {
  std::shared_ptr<PacketSender> sender;
  {
    std::lock_guard lock(inner_->state_mutex);
    sender = inner_->guarded.packet_sender;
  }
  // Offered outside the lock, on a reference of our own, so a concurrent detach cannot destroy the
  // sender midway. With no packet flow attached the packets are dropped.
  if (sender) sender->offer(packets);
}

void CoreController::send_packets(PooledBurst packets) {
  std::shared_ptr<PacketSender> sender;
  {
    std::lock_guard lock(inner_->state_mutex);
    sender = inner_->guarded.packet_sender;
  }
  if (sender) sender->offer(std::move(packets));
}

// The table is built before locking to keep conversion out of the critical section. For a repeated
// relay_id the last entry wins. A race already started keeps its own copy of the endpoints.
void CoreController::set_relays(std::vector<RelayConfig> relays) {
  std::map<std::string, std::vector<Endpoint>> table;
  for (const RelayConfig& relay : relays) {
    std::vector<Endpoint> endpoints;
    endpoints.reserve(relay.endpoints.size());
    for (const RelayEndpoint& e : relay.endpoints) endpoints.push_back(endpoint_from_relay(e));
    table.insert_or_assign(relay.relay_id, std::move(endpoints));
  }
  std::lock_guard lock(inner_->state_mutex);
  inner_->guarded.relays = std::move(table);
}

// Read by the next start_race and the next connected_settings; a race or session already running
// is not told.
void CoreController::set_wg_device(std::optional<WgDevice> device) {
  std::lock_guard lock(inner_->state_mutex);
  inner_->guarded.wg_device = std::move(device);
}

void CoreController::set_dns_servers(std::vector<std::string> servers) {
  std::lock_guard lock(inner_->state_mutex);
  inner_->guarded.dns_servers = std::move(servers);
}

// Stores the wish at once, but the machine follows at different times: immediately when idle or
// when enabling, and otherwise at the next connect from rest, where process_input rebuilds it.
void CoreController::set_kill_switch(bool enabled) {
  std::lock_guard lock(inner_->state_mutex);
  auto& g = inner_->guarded;
  g.kill_switch = enabled;
  if (g.machine.state().state == State::Case::idle) {
    g.machine = StateMachine(enabled);
  } else if (enabled) {
    // Disabling waits for the next connect from idle or failed.
    g.machine.set_kill_switch(true);
  }
}

bool CoreController::kill_switch() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->guarded.kill_switch;
}

// Asks the machine, not the stored wish. After set_kill_switch(false) during a connection,
// kill_switch() returns false while the machine still works with its switch on.
bool CoreController::must_block_traffic() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->guarded.machine.must_block();
}

std::uint32_t CoreController::access_token_count() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->guarded.tokens.count();
}

CoreState CoreController::current_state() const {
  std::lock_guard lock(inner_->state_mutex);
  return to_core_state(inner_->guarded.machine.state());
}

SessionStats CoreController::session_stats() const {
  return inner_->counters->snapshot();
}

void CoreController::add_access_tokens(std::vector<std::string> tokens) {
  std::lock_guard lock(inner_->state_mutex);
  inner_->guarded.tokens.push_access_tokens(tokens);
}

std::vector<StoredToken> CoreController::take_access_tokens(std::uint32_t max) {
  if (max == 0) return {};
  std::lock_guard lock(inner_->state_mutex);
  return inner_->guarded.tokens.take_stored_tokens(max);
}

// ---- runtime and queue -----------------------------------------------------------------------

Result<std::shared_ptr<CoreRuntime>, std::string> CoreController::Inner::core_runtime() {
  // Built on first use, and a failure is not remembered, so the next call tries again.
  // process_input calls this with state_mutex held, so state_mutex must never be taken while
  // runtime_mutex is held.
  std::lock_guard lock(runtime_mutex);
  if (!runtime) {
    if (options.runtime_fault) {
      if (auto fault = options.runtime_fault()) return err(std::move(*fault));
    }
    auto built = CoreRuntime::build();
    if (!built) return err(built.error());
    runtime = std::move(built).value();
  }
  return runtime;
}

void CoreController::Inner::submit_from_task(const std::weak_ptr<CoreController>& self_ref,
                                             Input input) {
  // The strong reference lasts through the whole drain, so the controller cannot be destroyed
  // while its input is being processed.
  if (auto controller = self_ref.lock()) controller->inner_->submit_input(std::move(input));
  // Otherwise the input, and a tunnel in it, is dropped here on the runtime thread.
}

void CoreController::Inner::submit_input(Input input) {
  std::unique_lock lock(queue_mutex);
  input_queue.push_back(std::move(input));
  // draining is read and set under queue_mutex, so there is one drainer at a time. If one thread
  // is handling a connect when another submits a disconnect, the second returns and the first
  // handles both in order.
  if (draining) return;
  draining = true;
  for (;;) {
    // This check and the clearing of draining below happen under one hold of the lock. Otherwise
    // an input could arrive between them and stay in the queue with nobody to handle it.
    if (input_queue.empty()) break;
    Input next = std::move(input_queue.front());
    input_queue.pop_front();
    lock.unlock();
    process_input(std::move(next));
    lock.lock();
  }
  draining = false;
}

// For actions running inside process_input: the drain loop above them picks the input up next.
// Called outside a drain, it would leave the input waiting for the next submit_input.
void CoreController::Inner::enqueue_input(Input input) {
  std::lock_guard lock(queue_mutex);
  input_queue.push_back(std::move(input));
}

// Call it without state_mutex held, because the object may be destroyed right here.
void CoreController::Inner::release_on_runtime(std::shared_ptr<void> object) {
  if (!object) return;
  std::shared_ptr<CoreRuntime> rt;
  {
    std::lock_guard lock(runtime_mutex);
    rt = runtime;
  }
  if (rt && !rt->in_worker()) {
    // The handler does nothing; it carries the reference to a runtime thread, where it is dropped.
    asio::post(rt->executor(), [object = std::move(object)] {});
  }
  // Otherwise it goes here, on the runtime thread or with no runtime behind it.
}

void CoreController::Inner::detach_device() {
  std::shared_ptr<PacketSender> old_sender;
  {
    std::lock_guard lock(state_mutex);
    old_sender = std::move(guarded.packet_sender);
  }
  release_on_runtime(current_device->publish(nullptr));
}

// ---- one input ------------------------------------------------------------------------------

void CoreController::Inner::process_input(Input input) {
  // Called only from the drain, so the generation and the task handles change on one thread at a
  // time.
  auto& g = guarded;
  std::optional<Event> event;
  std::shared_ptr<void> released;  // let go after the lock

  // Phase 1: results are checked against the generation they were started under.
  if (auto* race = std::get_if<RaceFinished>(&input)) {
    std::unique_lock lock(state_mutex);
    // Aborting a race does not recall a result already queued. If a race started under 5 and
    // cancel_race made the generation 6, its win is discarded here and the tunnel goes to the
    // runtime.
    if (race->generation != g.generation) {
      lock.unlock();
      if (auto* win = std::get_if<RaceWin>(&race->result)) {
        release_on_runtime(std::shared_ptr<Tunnel>(std::move(win->tunnel)));
      }
      return;
    }
    g.race_handle.reset();
    if (auto* reason = std::get_if<std::string>(&race->result)) {
      lock.unlock();
      event = Event::race_failed(std::move(*reason));
    } else {
      RaceWin& win = std::get<RaceWin>(race->result);
      g.winning_kind = win.kind;
      g.remote_address = win.remote_address;
      TunnelAddresses addresses;
      for (const AssignedAddress& a : win.tunnel->assigned_addresses()) {
        std::string text = a.address.to_string() + "/" + std::to_string(a.prefix_length);
        (a.address.is_v4() ? addresses.ipv4 : addresses.ipv6).push_back(std::move(text));
      }
      if (addresses.ipv4.empty() && addresses.ipv6.empty()) {
        // Without addresses from the tunnel, connected_settings falls back on the WireGuard
        // device.
        g.tunnel_addresses.reset();
      } else {
        addresses.mtu = win.tunnel->mtu();
        g.tunnel_addresses = std::move(addresses);
      }
      // The migrator must be fetched before the tunnel is moved into the session below. The one it
      // replaces is let go after the lock.
      released = std::exchange(g.migrator, win.tunnel->migrator());
      auto rt = core_runtime();  // exists: the race ran on it
      if (rt) {
        // The lambda moves from win by reference, so spawn_task has to call it before returning.
        // The session runs under the race's generation, and the next tear_down makes its end
        // stale.
        g.session_handle =
            spawn_task(rt.value()->executor(), [&, generation = race->generation](TaskHandle h) {
              return session_task(std::move(win.tunnel), current_device, hooks, counters, self_ref,
                                  generation, std::move(h));
            });
      }
      event = Event::race_won(win.kind);
      lock.unlock();
    }
  } else if (auto* ended = std::get_if<SessionEnded>(&input)) {
    {
      std::lock_guard lock(state_mutex);
      // A session that ended just before a tear_down took effect must not be reported as a loss.
      if (ended->generation != g.generation) return;
    }
    hooks->log(LogLevel::warn, "tunnel lost: " + ended->reason);
    event = Event::tunnel_lost();
  } else if (auto* migrated = std::get_if<MigrationFinished>(&input)) {
    {
      std::lock_guard lock(state_mutex);
      if (migrated->generation != g.generation) return;
      g.migration_handle.reset();
      g.migrating_until.reset();
      // The race that follows a failed migration is planned without regard to the earlier winner.
      if (!migrated->success) g.winning_kind.reset();
    }
    // The session went on throughout, so the state machine has nothing to learn.
    if (migrated->success) {
      hooks->log(LogLevel::info, "tunnel moved to the new network path");
      return;
    }
    hooks->log(LogLevel::warn, "tunnel migration failed; reconnecting");
    event = Event::tunnel_lost();
  } else {
    event = std::get<Event>(std::move(input));
  }
  release_on_runtime(std::move(released));

  // Phase 2: the state machine step.
  State old_state;
  State new_state;
  std::vector<Action> actions;
  bool relays_empty = false;
  bool must_block = false;
  {
    std::lock_guard lock(state_mutex);
    const bool resting = g.machine.state().state == State::Case::idle ||
                         g.machine.state().state == State::Case::failed;
    // A new machine forgets its state, so a changed kill switch is applied only from rest.
    if (event->event == Event::Case::Connect && resting &&
        g.machine.kill_switch() != g.kill_switch) {
      g.machine = StateMachine(g.kill_switch);
    }
    // Without a migrator the tunnel cannot follow the new path, and what won on the old one is no
    // guide. This must precede the step, whose actions may start a race that reads winning_kind.
    if (event->event == Event::Case::PathChanged && !g.migrator) g.winning_kind.reset();
    // Taken after a possible rebuild, so phase 4 compares two states of the same machine.
    old_state = g.machine.state();
    // Only a connect from rest starts the counters anew; they keep adding up across reconnects.
    if (event->event == Event::Case::Connect && resting) counters->reset();
    actions = g.machine.handle(std::move(*event));
    new_state = g.machine.state();
    // Kept for phase 4, so a set_relays call in between cannot make the settings disagree with
    // this step.
    relays_empty = g.relays.empty();
    must_block = g.machine.must_block();
  }

  // Phase 3: the actions, in order.
  for (const Action& action : actions) {
    // start_race and migrate may queue further inputs, but those wait until this one is finished,
    // so the machine is not stepped again halfway through the list.
    switch (action.action) {
      case Action::Case::StartRace:
        start_race(action.relay);
        break;
      case Action::Case::CancelRace:
        cancel_race();
        break;
      case Action::Case::TearDown:
        tear_down();
        break;
      case Action::Case::Migrate:
        migrate();
        break;
    }
  }

  // Phase 4: settings first, then the state, only when the state changed.
  if (new_state == old_state) return;
  switch (new_state.state) {
    case State::Case::idle:
    case State::Case::failed:
      // Takes the packet sender away too, so after idle or failed a device or packet flow must be
      // attached again before packets can pass.
      detach_device();
      hooks->set_network_settings(std::nullopt);
      break;
    case State::Case::connected:
      hooks->set_network_settings(connected_settings(relays_empty));
      break;
    // Racing, reasserting and blocking send no settings, so the platform is not asked to change
    // the last ones.
    default:
      break;
  }
  hooks->state_changed(to_core_state(new_state), must_block);
}

void CoreController::Inner::start_race(const std::string& relay_id) {
  std::unique_lock lock(state_mutex);
  auto& g = guarded;
  // Raised before anything can fail, so an earlier race is outdated whatever happens below.
  const std::uint64_t generation = ++g.generation;
  TaskHandle previous = std::move(g.race_handle);
  if (previous) previous->abort();

  if (g.relays.empty()) {
    lock.unlock();
    enqueue_input(Event::race_failed(no_relays_reason));
    return;
  }
  auto relay = g.relays.find(relay_id);
  if (relay == g.relays.end()) {
    lock.unlock();
    // Carries the generation like the result of a real race, so phase 1 drops it if the race is
    // cancelled first. Queued because the current input is still being handled.
    enqueue_input(RaceFinished{std::string(kReasonUnknownRelay), generation});
    return;
  }
  std::vector<Endpoint> endpoints = relay->second;
  std::optional<SecretString> key;
  if (g.wg_device) key = g.wg_device->private_key.secret();
  std::optional<SecretString> token;
  // A token is taken only when the relay has a MASQUE endpoint to use it on. It is one for the
  // whole race and is spent even if the race fails or the runtime cannot be built.
  if (std::any_of(endpoints.begin(), endpoints.end(),
                  [](const Endpoint& e) { return is_masque(e.transport); })) {
    token = g.tokens.take_front();
  }
  RacePlan plan = race_plan(endpoints, g.winning_kind, key, token);
  // The spent token never returns to the pool; our copies go now.
  if (token) token->wipe();
  if (key) key->wipe();
  // Released here because the runtime fault option, the log hook and the transport factory below
  // must not be called under the lock.
  lock.unlock();

  auto rt = core_runtime();
  if (!rt) {
    hooks->log(LogLevel::error, "runtime: " + rt.error());
    enqueue_input(RaceFinished{std::string(kReasonRuntimeUnavailable), generation});
    return;
  }
  // Shared by the socket hook, which sets it when the platform refuses to protect a socket, and by
  // run_race. Both may outlive this call, so the hook captures shared pointers and not this.
  auto protect_failed = std::make_shared<std::atomic<bool>>(false);
  SocketHook socket_hook =
      std::make_shared<const SocketFn>([hooks = hooks, protect_failed](int fd) {
        if (!hooks->protect_socket(fd)) protect_failed->store(true);
      });
  // Must come before endpoints is moved into the race.
  ResolverMap map = resolver_map(endpoints);
  ResolverHook resolver = map.empty() ? nullptr : make_resolver_hook(std::move(map));
  std::vector<std::shared_ptr<Transport>> transports;
  if (options.transports) transports = options.transports(socket_hook, resolver);

  TaskHandle handle = spawn_task(rt.value()->executor(), [&](TaskHandle h) {
    return race_task(std::move(transports), std::move(plan), std::move(endpoints), protect_failed,
                     self_ref, generation, std::move(h));
  });
  // The race may already be over, but its result can only wait in the queue until this input is
  // done. The handle is therefore stored before phase 1 clears it.
  lock.lock();
  g.race_handle = std::move(handle);
}

void CoreController::Inner::cancel_race() {
  {
    std::lock_guard lock(state_mutex);
    // The abort stops a running race; the new generation covers one whose result is already
    // queued.
    ++guarded.generation;
    abort_task(guarded.race_handle);
  }
  hooks->log(LogLevel::debug, "race cancelled");
}

// Ends the session and any migration, and makes their late results stale. winning_kind and the
// attached device are left alone, so a reconnect can use both.
void CoreController::Inner::tear_down() {
  std::shared_ptr<Migrator> migrator;
  {
    std::lock_guard lock(state_mutex);
    auto& g = guarded;
    ++g.generation;
    abort_task(g.session_handle);
    abort_task(g.migration_handle);
    g.migrating_until.reset();
    migrator = std::move(g.migrator);
    g.remote_address.reset();
    g.tunnel_addresses.reset();
  }
  release_on_runtime(std::move(migrator));
  hooks->log(LogLevel::debug, "tunnel torn down");
}

void CoreController::Inner::migrate() {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t generation;
  std::shared_ptr<Migrator> migrator;
  {
    std::lock_guard lock(state_mutex);
    auto& g = guarded;
    abort_task(g.migration_handle);
    // The window opens with the first path change and is never extended.
    if (!g.migrating_until) g.migrating_until = std::chrono::steady_clock::now() + kMigrationWindow;
    deadline = *g.migrating_until;
    // Not raised here: the session keeps running under this generation, and its end must still
    // count.
    generation = g.generation;
    migrator = g.migrator;
  }
  auto rt = core_runtime();
  if (migrator && rt) {
    TaskHandle handle = spawn_task(rt.value()->executor(), [&](TaskHandle h) {
      return migration_task(migrator, deadline, self_ref, generation, std::move(h));
    });
    std::lock_guard lock(state_mutex);
    if (guarded.generation == generation) {
      guarded.migration_handle = std::move(handle);
    } else {
      handle->abort();
    }
    return;
  }
  {
    // With no migrator or no runtime the tunnel counts as lost. The event is queued, so a state
    // change from the current input is reported first.
    std::lock_guard lock(state_mutex);
    guarded.migrating_until.reset();
    guarded.winning_kind.reset();
  }
  enqueue_input(Event::tunnel_lost());
}

// The sources are tried in order: blocking settings for an empty relay table, addresses the tunnel
// assigned, then the WireGuard device. If none applies, the result is empty.
std::optional<NetworkSettings> CoreController::Inner::connected_settings(bool relays_were_empty) {
  if (relays_were_empty) return blocking_settings();
  std::lock_guard lock(state_mutex);
  const auto& g = guarded;
  NetworkSettings settings;
  settings.tunnel_remote_address = g.remote_address.value_or("");
  if (g.tunnel_addresses) {
    settings.ipv4_addresses = g.tunnel_addresses->ipv4;
    settings.ipv6_addresses = g.tunnel_addresses->ipv6;
    settings.mtu = g.tunnel_addresses->mtu;
    const std::vector<std::string> candidates =
        g.dns_servers.empty() ? edge_dns_servers() : g.dns_servers;
    for (const std::string& server : candidates) {
      auto ip = IpAddress::parse(server);
      if (!ip) continue;
      // A server is useful only if the tunnel has an address of its family: with IPv4 addresses
      // alone, IPv6 servers are left out. Text that does not parse as an address is skipped above.
      if (ip->is_v4() ? settings.ipv4_addresses.empty() : settings.ipv6_addresses.empty()) continue;
      settings.dns_servers.push_back(server);
    }
    return settings;
  }
  // The device's own DNS servers are used as they stand; those from set_dns_servers apply only to
  // tunnels that assigned addresses.
  if (g.wg_device) {
    settings.ipv4_addresses = g.wg_device->ipv4_addresses;
    settings.ipv6_addresses = g.wg_device->ipv6_addresses;
    settings.dns_servers = g.wg_device->dns_servers;
    settings.mtu = g.wg_device->mtu;
    return settings;
  }
  return std::nullopt;
}

}  // namespace veskar
