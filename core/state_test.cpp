/*
 * Checks the state machine purely through its public calls: events go in, and the returned
 * actions, the resulting state and the retry counters are compared. The table test builds a fresh
 * machine for each row with machine_in, which walks it to the starting state through real events.
 * The later tests instead keep one machine across several events, because the restart budget and
 * the pending mark show up only over a sequence. The last test installs the process-wide
 * transition observer and has to remove it again.
 */
#include "core/state.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using A = Action;
using E = Event;
using S = State;

// Puts a fresh machine into `state` (flags cleared) by a short, legal walk.
StateMachine machine_in(const State& state, bool kill_switch) {
  StateMachine m(kill_switch);
  switch (state.state) {
    case S::Case::idle:
      break;
    case S::Case::racing:
      m.handle(E::connect(state.relay));
      break;
    case S::Case::connected:
      m.handle(E::connect(state.relay));
      m.handle(E::race_won(state.kind));
      break;
    case S::Case::reasserting:
      m.handle(E::connect(state.relay));
      m.handle(E::race_won(TransportKind::wg));
      m.handle(E::tunnel_lost());
      break;
    case S::Case::blocking:
      // A failed reassert ends in blocking only with the kill switch on, so it is forced on for
      // the walk. The requested value is put back afterwards, which makes blocking with the switch
      // off reachable as a starting point.
      m.set_kill_switch(true);
      m.handle(E::connect(state.relay));
      m.handle(E::race_won(TransportKind::wg));
      m.handle(E::tunnel_lost());
      m.handle(E::race_failed("timeout"));
      m.set_kill_switch(kill_switch);
      break;
    case S::Case::failed:
      // The relay name is arbitrary, because the failed state keeps just the reason.
      m.handle(E::connect("x"));
      m.handle(E::race_failed(state.reason));
      break;
  }
  // Guards the walk itself: if a transition used above changes, the failure shows up here as well
  // as in the row that relied on it. The check does not stop the test.
  EXPECT_EQ(m.state(), state);
  return m;
}

TEST(StateMachine, TransitionTable) {
  const auto h3 = TransportKind::masque_h3;
  const auto wg = TransportKind::wg;
  // One step of the machine. Actions are compared as a vector, so their order counts: tearing down
  // must come before starting the next race.
  struct Row {
    State from;
    Event event;
    bool kill_switch;
    State to;
    std::vector<Action> actions;
  };
  // Rows for ignored events repeat the starting state and expect no actions. Two rows differ just
  // in the switch for a race that fails from racing, and both end in failed, while the same pair
  // from reasserting splits into blocking and failed.
  const std::vector<Row> rows = {
      // connect
      {S::idle(), E::connect("b"), false, S::racing("b"), {A::start_race("b")}},
      {S::failed("timeout"), E::connect("b"), false, S::racing("b"), {A::start_race("b")}},
      {S::racing("a"),
       E::connect("b"),
       false,
       S::racing("b"),
       {A::cancel_race(), A::start_race("b")}},
      {S::connected("a", wg),
       E::connect("b"),
       false,
       S::reasserting("b"),
       {A::tear_down(), A::start_race("b")}},
      {S::reasserting("a"),
       E::connect("b"),
       false,
       S::reasserting("b"),
       {A::cancel_race(), A::start_race("b")}},
      {S::blocking("a"),
       E::connect("b"),
       true,
       S::reasserting("b"),
       {A::cancel_race(), A::start_race("b")}},
      // disconnect
      {S::idle(), E::disconnect(), false, S::idle(), {}},
      {S::failed("timeout"), E::disconnect(), false, S::idle(), {}},
      {S::racing("a"), E::disconnect(), false, S::idle(), {A::cancel_race()}},
      {S::reasserting("a"), E::disconnect(), false, S::idle(), {A::cancel_race()}},
      {S::blocking("a"), E::disconnect(), true, S::idle(), {A::cancel_race()}},
      {S::connected("a", wg), E::disconnect(), false, S::idle(), {A::tear_down()}},
      // race won
      {S::racing("a"), E::race_won(h3), false, S::connected("a", h3), {}},
      {S::reasserting("a"), E::race_won(h3), false, S::connected("a", h3), {}},
      {S::blocking("a"), E::race_won(h3), true, S::connected("a", h3), {}},
      {S::idle(), E::race_won(h3), false, S::idle(), {}},
      {S::connected("a", wg), E::race_won(h3), false, S::connected("a", wg), {}},
      {S::failed("timeout"), E::race_won(h3), false, S::failed("timeout"), {}},
      // race failed
      {S::racing("a"), E::race_failed("nothing_to_try"), false, S::failed("nothing_to_try"), {}},
      {S::racing("a"), E::race_failed("nothing_to_try"), true, S::failed("nothing_to_try"), {}},
      {S::reasserting("a"), E::race_failed("timeout"), true, S::blocking("a"), {}},
      {S::reasserting("a"), E::race_failed("timeout"), false, S::failed("timeout"), {}},
      {S::blocking("a"), E::race_failed("timeout"), true, S::blocking("a"), {}},
      {S::blocking("a"), E::race_failed("timeout"), false, S::failed("timeout"), {}},
      {S::idle(), E::race_failed("timeout"), false, S::idle(), {}},
      {S::connected("a", wg), E::race_failed("timeout"), false, S::connected("a", wg), {}},
      {S::failed("no_relays"), E::race_failed("timeout"), false, S::failed("no_relays"), {}},
      // path changed
      {S::connected("a", h3), E::path_changed(), false, S::connected("a", h3), {A::migrate()}},
      {S::connected("a", wg),
       E::path_changed(),
       false,
       S::reasserting("a"),
       {A::tear_down(), A::start_race("a")}},
      {S::connected("a", TransportKind::masque_h2),
       E::path_changed(),
       false,
       S::reasserting("a"),
       {A::tear_down(), A::start_race("a")}},
      {S::racing("a"),
       E::path_changed(),
       false,
       S::racing("a"),
       {A::cancel_race(), A::start_race("a")}},
      {S::reasserting("a"),
       E::path_changed(),
       false,
       S::reasserting("a"),
       {A::cancel_race(), A::start_race("a")}},
      {S::blocking("a"), E::path_changed(), true, S::reasserting("a"), {A::start_race("a")}},
      {S::idle(), E::path_changed(), false, S::idle(), {}},
      {S::failed("timeout"), E::path_changed(), false, S::failed("timeout"), {}},
      // tunnel lost
      {S::connected("a", h3),
       E::tunnel_lost(),
       false,
       S::reasserting("a"),
       {A::tear_down(), A::start_race("a")}},
      {S::idle(), E::tunnel_lost(), false, S::idle(), {}},
      {S::racing("a"), E::tunnel_lost(), false, S::racing("a"), {}},
      {S::reasserting("a"), E::tunnel_lost(), false, S::reasserting("a"), {}},
      {S::blocking("a"), E::tunnel_lost(), true, S::blocking("a"), {}},
      {S::failed("timeout"), E::tunnel_lost(), false, S::failed("timeout"), {}},
      // network available
      {S::blocking("a"), E::network_available(), true, S::reasserting("a"), {A::start_race("a")}},
      {S::idle(), E::network_available(), false, S::idle(), {}},
      {S::racing("a"), E::network_available(), false, S::racing("a"), {}},
      {S::connected("a", wg), E::network_available(), false, S::connected("a", wg), {}},
      {S::reasserting("a"), E::network_available(), false, S::reasserting("a"), {}},
      {S::failed("timeout"), E::network_available(), false, S::failed("timeout"), {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // A new machine per row keeps rows independent: each path change sees an unused restart
    // budget, so the racing and reasserting rows get a restart rather than a pending mark.
    StateMachine m = machine_in(r.from, r.kill_switch);
    // handle() has to run before the state is compared, since it is the call that moves the
    // machine. The index counts from zero over the whole table.
    EXPECT_EQ(m.handle(r.event), r.actions) << "row " << i;
    EXPECT_EQ(m.state(), r.to) << "row " << i;
  }
}

TEST(StateMachine, MustBlockFollowsStateAndKillSwitch) {
  for (bool ks : {false, true}) {
    EXPECT_FALSE(machine_in(S::idle(), ks).must_block());
    EXPECT_EQ(machine_in(S::racing("a"), ks).must_block(), ks);
    EXPECT_FALSE(machine_in(S::connected("a", TransportKind::wg), ks).must_block());
    EXPECT_EQ(machine_in(S::reasserting("a"), ks).must_block(), ks);
    EXPECT_FALSE(machine_in(S::failed("timeout"), ks).must_block());
  }
  // Kept out of the loop because blocking does not follow the switch the way racing and
  // reasserting do.
  EXPECT_TRUE(machine_in(S::blocking("a"), true).must_block());
}

TEST(StateMachine, PathChangeRestartLimitAndOneExtraRace) {
  StateMachine m(false);
  m.handle(E::connect("a"));
  // Three is kMaxPathRestarts. These calls take the counter from 0 to 3, and the fourth change
  // below finds the budget used up, so it returns no actions and sets the mark.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.handle(E::path_changed()), (std::vector<A>{A::cancel_race(), A::start_race("a")}));
  }
  EXPECT_TRUE(m.handle(E::path_changed()).empty());
  EXPECT_TRUE(m.path_pending());
  // The pending change buys exactly one more race.
  EXPECT_EQ(m.handle(E::race_failed("timeout")), std::vector<A>{A::start_race("a")});
  // Staying in racing is what keeps the counter at 3 and the retry marked as used for the next
  // steps.
  EXPECT_EQ(m.state(), S::racing("a"));
  // The budget stays spent: another change only marks a pending one, and the next failure is
  // final because the extra race was used.
  EXPECT_TRUE(m.handle(E::path_changed()).empty());
  // The mark is set again at this point, but the retry is already used, so no race is started and
  // the machine fails with the reason of this second failure.
  EXPECT_TRUE(m.handle(E::race_failed("all_transports_failed")).empty());
  EXPECT_EQ(m.state(), S::failed("all_transports_failed"));
  // Moving to failed leaves the racing and reasserting pair, which resets the counter from 3 to 0.
  EXPECT_EQ(m.path_restarts(), 0);
}

TEST(StateMachine, FlagsSurviveOnlyWithinRacingAndReasserting) {
  StateMachine m(true);
  m.handle(E::connect("a"));
  // Three of the four changes restart the race and the last one sets the mark.
  for (int i = 0; i < 4; ++i) m.handle(E::path_changed());
  EXPECT_TRUE(m.path_pending());
  // A connect to another relay while racing keeps the flags.
  m.handle(E::connect("b"));
  EXPECT_TRUE(m.path_pending());
  EXPECT_EQ(m.path_restarts(), 3);
  // Winning clears them, so the next reasserting starts with a full budget.
  m.handle(E::race_won(TransportKind::wg));
  EXPECT_FALSE(m.path_pending());
  m.handle(E::tunnel_lost());
  // The restart names "b": the second connect replaced the relay, and it was carried through
  // connected into reasserting.
  EXPECT_EQ(m.handle(E::path_changed()), (std::vector<A>{A::cancel_race(), A::start_race("b")}));
  EXPECT_EQ(m.path_restarts(), 1);
  // With the kill switch on, a failed reassert blocks; blocking never retries by itself.
  EXPECT_TRUE(m.handle(E::race_failed("timeout")).empty());
  EXPECT_EQ(m.state(), S::blocking("b"));
  EXPECT_EQ(m.path_restarts(), 0);
}

// At namespace scope because the observer is a plain function pointer: the lambda passed to it
// cannot capture, so it needs something with static storage to write to.
std::vector<std::pair<std::string, std::string>> transitions;

TEST(StateMachine, EveryCallEmitsATransitionDiagnostic) {
  transitions.clear();
  // The names arrive as string views and are copied into strings here, so the record does not
  // depend on the views.
  set_transition_observer(
      [](std::string_view from, std::string_view to) { transitions.emplace_back(from, to); });
  StateMachine m(false);
  // Disconnecting while idle changes nothing but is still reported, as idle to idle.
  m.handle(E::disconnect());
  m.handle(E::connect("a"));
  m.handle(E::race_won(TransportKind::masque_h3));
  // Over masque_h3 a path change migrates the tunnel in place, hence the final connected to
  // connected pair; over wg it would end in reasserting.
  m.handle(E::path_changed());
  // Removed before the comparison so that machines in other tests of this process do not keep
  // adding to the list.
  set_transition_observer(nullptr);
  EXPECT_EQ(transitions,
            (std::vector<std::pair<std::string, std::string>>{{"idle", "idle"},
                                                              {"idle", "racing"},
                                                              {"racing", "connected"},
                                                              {"connected", "connected"}}));
}

}  // namespace
}  // namespace veskar
