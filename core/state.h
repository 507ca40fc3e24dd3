// The connection state machine: pure and synchronous, it maps (state, event) to the next state and
// the actions the controller carries out in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace veskar {

struct State {
  enum class Case : std::uint8_t { idle, racing, connected, reasserting, blocking, failed };

  Case state = Case::idle;
  std::string relay;                       // racing, connected, reasserting, blocking
  TransportKind kind = TransportKind::wg;  // connected
  std::string reason;                      // failed

  static State idle() { return {}; }
  static State racing(std::string r) { return {Case::racing, std::move(r), {}, {}}; }
  static State connected(std::string r, TransportKind k) {
    return {Case::connected, std::move(r), k, {}};
  }
  static State reasserting(std::string r) { return {Case::reasserting, std::move(r), {}, {}}; }
  static State blocking(std::string r) { return {Case::blocking, std::move(r), {}, {}}; }
  static State failed(std::string why) { return {Case::failed, {}, {}, std::move(why)}; }
  bool operator==(const State&) const = default;
};
// "idle", "racing", "connected", "reasserting", "blocking", "failed".
std::string_view state_name(State::Case state);

struct Event {
  enum class Case : std::uint8_t {
    Connect,  // relay
    Disconnect,
    RaceWon,     // kind
    RaceFailed,  // reason
    PathChanged,
    TunnelLost,
    NetworkAvailable,
  };
  Case event = Case::Disconnect;
  std::string relay;
  TransportKind kind = TransportKind::wg;
  std::string reason;

  static Event connect(std::string relay) { return {Case::Connect, std::move(relay), {}, {}}; }
  static Event disconnect() { return {Case::Disconnect, {}, {}, {}}; }
  static Event race_won(TransportKind kind) { return {Case::RaceWon, {}, kind, {}}; }
  static Event race_failed(std::string why) { return {Case::RaceFailed, {}, {}, std::move(why)}; }
  static Event path_changed() { return {Case::PathChanged, {}, {}, {}}; }
  static Event tunnel_lost() { return {Case::TunnelLost, {}, {}, {}}; }
  static Event network_available() { return {Case::NetworkAvailable, {}, {}, {}}; }
  bool operator==(const Event&) const = default;
};

struct Action {
  enum class Case : std::uint8_t { StartRace, CancelRace, TearDown, Migrate };
  Case action = Case::CancelRace;
  std::string relay;  // StartRace

  static Action start_race(std::string relay) { return {Case::StartRace, std::move(relay)}; }
  static Action cancel_race() { return {Case::CancelRace, {}}; }
  static Action tear_down() { return {Case::TearDown, {}}; }
  static Action migrate() { return {Case::Migrate, {}}; }
  bool operator==(const Action&) const = default;
};

class StateMachine {
 public:
  // Races restarted by path changes before further changes only mark one pending.
  static constexpr std::uint8_t kMaxPathRestarts = 3;

  explicit StateMachine(bool kill_switch) : kill_switch_(kill_switch) {}

  std::vector<Action> handle(Event event);

  const State& state() const { return state_; }
  bool kill_switch() const { return kill_switch_; }
  void set_kill_switch(bool enabled) { kill_switch_ = enabled; }
  // false in idle, connected and failed; the kill switch in racing and reasserting; true in
  // blocking.
  bool must_block() const;

  bool path_pending() const { return path_pending_; }
  bool retried() const { return retried_; }
  std::uint8_t path_restarts() const { return path_restarts_; }

 private:
  std::vector<Action> retry_once(const std::string& relay);
  std::vector<Action> restart_for_path(const std::string& relay);

  State state_;
  bool kill_switch_ = false;
  bool path_pending_ = false;
  bool retried_ = false;
  std::uint8_t path_restarts_ = 0;
};

}  // namespace veskar

namespace veskar {
// Receiver of the machine's debug-level "state transition" events (fields from, to). None is
// installed in the product; tests install one.
using TransitionObserver = void (*)(std::string_view from, std::string_view to);
void set_transition_observer(TransitionObserver observer);
}  // namespace veskar
