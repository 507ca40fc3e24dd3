// The connection state machine's transition table.
#include "core/state.h"

#include <array>
#include <atomic>

namespace veskar {

namespace {
// One slot for the whole process: every StateMachine reports to the same observer. It is atomic,
// so it can be replaced while a machine on another thread is reading it.
std::atomic<TransitionObserver> transition_observer{nullptr};

bool in_race_pair(State::Case s) {
  return s == State::Case::racing || s == State::Case::reasserting;
}
}  // namespace

void set_transition_observer(TransitionObserver observer) {
  transition_observer.store(observer);
}

std::string_view state_name(State::Case state) {
  // Indexed by the enum's numeric value, so the order must match State::Case: reasserting is 3 and
  // picks the fourth name. A value past the end makes at() throw std::out_of_range.
  static constexpr std::array<std::string_view, 6> kNames = {"idle",        "racing",   "connected",
                                                             "reasserting", "blocking", "failed"};
  return kNames.at(static_cast<std::size_t>(state));
}

bool StateMachine::must_block() const {
  switch (state_.state) {
    case State::Case::racing:
    case State::Case::reasserting:
      return kill_switch_;
    case State::Case::blocking:
      // Switching the kill switch off does not lift this by itself, because set_kill_switch leaves
      // the state alone; the next event that leaves blocking does.
      return true;
    default:
      return false;
  }
}

// An empty result tells handle() that no retry is available and the failure stands. Clearing
// path_pending_ alone would not limit retries, since a later path change can set it again;
// retried_ is what caps them at one.
std::vector<Action> StateMachine::retry_once(const std::string& relay) {
  if (path_pending_ && !retried_) {
    path_pending_ = false;
    retried_ = true;
    return {Action::start_race(relay)};
  }
  return {};
}

std::vector<Action> StateMachine::restart_for_path(const std::string& relay) {
  if (path_restarts_ < kMaxPathRestarts) {
    ++path_restarts_;
    return {Action::cancel_race(), Action::start_race(relay)};
  }
  // The running race is left alone here. The mark takes effect if that race fails, through
  // retry_once.
  path_pending_ = true;
  return {};
}

std::vector<Action> StateMachine::handle(Event event) {
  using S = State::Case;
  using E = Event::Case;
  const S from = state_.state;
  const std::string relay = state_.relay;
  // Starting from a copy of the current state means that an event with no matching branch changes
  // nothing and returns no actions.
  State next = state_;
  std::vector<Action> actions;

  switch (event.event) {
    case E::Connect:
      switch (from) {
        case S::idle:
        case S::failed:
          next = State::racing(event.relay);
          actions = {Action::start_race(event.relay)};
          break;
        case S::racing:
          next = State::racing(event.relay);
          actions = {Action::cancel_race(), Action::start_race(event.relay)};
          break;
        case S::connected:
          next = State::reasserting(event.relay);
          actions = {Action::tear_down(), Action::start_race(event.relay)};
          break;
        case S::reasserting:
        case S::blocking:
          next = State::reasserting(event.relay);
          actions = {Action::cancel_race(), Action::start_race(event.relay)};
          break;
      }
      break;

    case E::Disconnect:
      next = State::idle();
      if (from == S::racing || from == S::reasserting || from == S::blocking) {
        actions = {Action::cancel_race()};
      } else if (from == S::connected) {
        actions = {Action::tear_down()};
      }
      break;

    case E::RaceWon:
      if (from == S::racing || from == S::reasserting || from == S::blocking) {
        next = State::connected(relay, event.kind);
      }
      break;

    case E::RaceFailed:
      if (from == S::racing) {
        actions = retry_once(relay);
        // Failing out of racing ends in failed whatever the kill switch says; only a failed
        // reassert can lead to blocking.
        next = actions.empty() ? State::failed(event.reason) : State::racing(relay);
      } else if (from == S::reasserting) {
        actions = retry_once(relay);
        if (!actions.empty()) {
          next = State::reasserting(relay);
        } else {
          next = kill_switch_ ? State::blocking(relay) : State::failed(event.reason);
        }
      } else if (from == S::blocking) {
        // The switch is read again here, so a machine that was blocking moves to failed if the
        // switch has been turned off since.
        next = kill_switch_ ? State::blocking(relay) : State::failed(event.reason);
      }
      break;

    case E::PathChanged:
      switch (from) {
        case S::connected:
          if (state_.kind == TransportKind::masque_h3) {
            actions = {Action::migrate()};
          } else {
            next = State::reasserting(relay);
            actions = {Action::tear_down(), Action::start_race(relay)};
          }
          break;
        case S::racing:
        case S::reasserting:
          actions = restart_for_path(relay);
          break;
        case S::blocking:
          next = State::reasserting(relay);
          actions = {Action::start_race(relay)};
          break;
        case S::idle:
        case S::failed:
          break;
      }
      break;

    case E::TunnelLost:
      if (from == S::connected) {
        next = State::reasserting(relay);
        actions = {Action::tear_down(), Action::start_race(relay)};
      }
      break;

    case E::NetworkAvailable:
      if (from == S::blocking) {
        next = State::reasserting(relay);
        actions = {Action::start_race(relay)};
      }
      break;
  }

  // The retry bookkeeping lasts across moves between racing and reasserting, self-transitions
  // included, and is cleared on any other step. From racing to racing three used restarts stay at
  // 3; from racing to connected they return to 0.
  if (!(in_race_pair(from) && in_race_pair(next.state))) {
    path_pending_ = false;
    retried_ = false;
    path_restarts_ = 0;
  }
  // Runs for ignored events too, with equal names. The pointer is loaded once, so clearing the
  // observer in between cannot turn the call into a null one. state_ still holds the old state at
  // this point.
  if (auto observer = transition_observer.load()) {
    observer(state_name(from), state_name(next.state));
  }
  state_ = std::move(next);
  return actions;
}

}  // namespace veskar
