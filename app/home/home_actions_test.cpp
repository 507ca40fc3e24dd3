// The home window's actions against the in-process tunnel service and a hand-moved clock.
#include "app/home/home_actions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/testing/fake_tunnel_service.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using testing::FakeTunnelService;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// One home window over its own tunnel service; the shared defaults stay for the whole test.
struct Home {
  // Members are built in this order and destroyed in reverse. The clock comes first because the
  // service, probe and tunnel are constructed from it, and the actions come last because they hold
  // references to the tunnel, locations and probe.
  app::ManualAppClock clock;
  FakeTunnelService service{clock};
  // This connection yields no latency; the tests write probe.metrics directly instead of running a
  // pass.
  LatencyProbe probe{clock,
                     [](ProbeTarget, app::CancelToken) -> QCoro::Task<std::optional<std::int64_t>> {
                       co_return std::nullopt;
                     }};
  LocationStore locations{LocationStore::appDefaults()};
  TunnelController tunnel{service, clock};
  HomeActions actions{tunnel, locations, probe};

  Home() {
    app::spawn([this](app::CancelToken) { return tunnel.loadProfile(); });
    // Advancing by zero lets the spawned profile load run without moving time, so the tunnel has
    // its profile before a test acts.
    clock.advance(0);
    // The list order se-1, de-2, us-3 is what the tie row below relies on. The relays have no
    // endpoints, as these tests need just their ids.
    tunnel.relaysChanged(bytes(R"([{"relayId":"se-1","endpoints":[]},)"
                               R"({"relayId":"de-2","endpoints":[]},)"
                               R"({"relayId":"us-3","endpoints":[]}])"));
    tunnel.relayId = "se-1";
    locations.setAutomatic(true);
  }

  // Reads the relay from the options of the latest start. Gives nothing when there was no start,
  // when it carried no options, or when relayId is not a string.
  std::optional<std::string> startedRelay() const {
    if (service.starts.empty() || !service.starts.back().options) return std::nullopt;
    const std::string* relay = service.starts.back().options->at("relayId").asString();
    if (!relay) return std::nullopt;
    return *relay;
  }
};

class HomeActionsTest : public testing::SharedContainerTest {
 protected:
  // The home goes first, while the shared container its objects were built on still exists.
  void TearDown() override {
    home.reset();
    SharedContainerTest::TearDown();
  }
  // Destroys the old home before building the next, so two homes are not alive together and each
  // table row begins with zero taps and its own service.
  Home& make() {
    home.reset();
    home = std::make_unique<Home>();
    return *home;
  }

  std::unique_ptr<Home> home;
};

TEST_F(HomeActionsTest, ConnectMovesAnIdleAutomaticTunnelToTheFastestRelayFirst) {
  using Metrics = std::map<QString, RelayMetrics>;
  struct Row {
    const char* name;
    bool automatic;
    Metrics metrics;
    const char* started;
  };
  // In the first row se-1 was tried without success and is skipped, and 20 beats 40. In the tie
  // row both have 20 and de-2 stands before us-3 in the list. In the last row de-2 is measured,
  // but automatic is off, so se-1 from the setup remains.
  const Row rows[] = {
      {"fastest measured",
       true,
       {{"us-3", {40}}, {"de-2", {20}}, {"se-1", {std::nullopt}}},
       "de-2"},
      {"tie goes to the first listed", true, {{"us-3", {20}}, {"de-2", {20}}}, "de-2"},
      {"nothing measured", true, {}, "se-1"},
      {"fastest location off", false, {{"de-2", {20}}}, "se-1"},
  };
  for (const Row& r : rows) {
    Home& h = make();
    h.locations.setAutomatic(r.automatic);
    h.probe.metrics = r.metrics;
    h.tunnel.lastError = "stale";

    h.actions.connect();
    EXPECT_EQ(h.actions.taps(), 1) << r.name;
    // The error is cleared inside connect itself, before the spawned toggle gets its turn on the
    // clock.
    EXPECT_EQ(h.tunnel.lastError.get(), std::nullopt) << r.name;
    h.clock.advance(0);
    EXPECT_EQ(h.startedRelay(), r.started) << r.name;
  }
}

TEST_F(HomeActionsTest, AnOnTunnelIsStoppedWithoutMovingTheRelay) {
  Home& h = make();
  h.probe.metrics = {{"de-2", {20}}};
  h.actions.connect();
  h.clock.advance(0);
  ASSERT_EQ(h.startedRelay(), "de-2");
  // A hand-picked relay that differs from the measured one, so a wrongly moved relay would show.
  h.tunnel.relayId = "us-3";
  h.service.setStatus(h.service.storedProfiles()[0].identifier, ne::Status::connected);
  h.clock.advance(0);
  ASSERT_TRUE(h.tunnel.snapshot.get().isOn());
  // se-1 at 5 ms now beats de-2 at 20 ms, which would move the relay if the tunnel were off.
  h.probe.metrics = {{"se-1", {5}}};

  h.actions.followFastest();
  h.actions.connect();
  EXPECT_EQ(h.tunnel.relayId.get(), "us-3");
  h.clock.advance(0);
  EXPECT_EQ(h.actions.taps(), 2);
  // The second press went to stop: one stop in the log, and still the single start from the first
  // press.
  EXPECT_EQ(std::ranges::count(h.service.calls, "stop"), 1);
  EXPECT_EQ(h.service.starts.size(), 1u);
}

TEST_F(HomeActionsTest, FollowFastestOnlyWhileAutomatic) {
  Home& h = make();
  h.probe.metrics = {{"us-3", {5}}};
  // With automatic off the 5 ms measurement of us-3 is ignored; switching it on lets the same call
  // move the relay.
  h.locations.setAutomatic(false);
  h.actions.followFastest();
  EXPECT_EQ(h.tunnel.relayId.get(), "se-1");
  h.locations.setAutomatic(true);
  h.actions.followFastest();
  EXPECT_EQ(h.tunnel.relayId.get(), "us-3");
}

TEST_F(HomeActionsTest, DismissHidesOnlyTheFailedSnapshotUntilANewAttempt) {
  Home& h = make();
  h.tunnel.lastError = "x";
  // The snapshot has not failed here, so the error text goes away but no dismissal time is
  // recorded.
  h.actions.dismissFailure();
  EXPECT_EQ(h.tunnel.lastError.get(), std::nullopt);
  EXPECT_EQ(h.actions.dismissedFailureAt(), std::nullopt);

  TunnelSnapshot failed;
  failed.phase = TunnelSnapshot::Phase::failed;
  failed.updatedAt = Date::since2001(500);
  h.tunnel.snapshot = failed;
  h.actions.dismissFailure();
  // The dismissal is stored as the failed snapshot's own time, 500, rather than the time of the
  // click.
  EXPECT_EQ(h.actions.dismissedFailureAt(), Date::since2001(500));
  // A phase other than racing leaves the dismissal alone; racing marks a new attempt and clears
  // it.
  h.actions.phaseChanged(TunnelSnapshot::Phase::connected);
  EXPECT_EQ(h.actions.dismissedFailureAt(), Date::since2001(500));
  h.actions.phaseChanged(TunnelSnapshot::Phase::racing);
  EXPECT_EQ(h.actions.dismissedFailureAt(), std::nullopt);
}

TEST_F(HomeActionsTest, PickingALocationDismissesTheFailureAndSetsFastestLocation) {
  struct Row {
    const char* name;
    std::optional<QString> picked;
    std::map<QString, RelayMetrics> metrics;
    bool automatic;
    const char* relay;
  };
  const Row rows[] = {
      {"a relay", "us-3", {{"de-2", {20}}}, false, "us-3"},
      {"fastest, measured", std::nullopt, {{"de-2", {20}}}, true, "de-2"},
      {"fastest, nothing measured", std::nullopt, {}, true, "se-1"},
  };
  for (const Row& r : rows) {
    Home& h = make();
    // Starts from the opposite mode, so the check below shows that selectLocation changed it.
    h.locations.setAutomatic(!r.automatic);
    h.probe.metrics = r.metrics;
    h.tunnel.lastError = "x";
    h.actions.selectLocation(r.picked);
    // Runs the spawned selectRelay; in the last row none was spawned, and se-1 stays from the
    // setup.
    h.clock.advance(0);
    EXPECT_EQ(h.tunnel.lastError.get(), std::nullopt) << r.name;
    EXPECT_EQ(h.locations.automatic.get(), r.automatic) << r.name;
    EXPECT_EQ(h.tunnel.relayId.get(), r.relay) << r.name;
    if (r.picked) {
      EXPECT_EQ(h.locations.recents.get().value(0), *r.picked) << r.name;
    }
  }
}

TEST_F(HomeActionsTest, PromptAnswers) {
  Home& h = make();
  h.tunnel.showsKillSwitchOffer = true;
  h.actions.declineKillSwitch();
  EXPECT_FALSE(h.tunnel.showsKillSwitchOffer.get());
  EXPECT_FALSE(h.tunnel.killSwitch.get());
  h.tunnel.showsKillSwitchOffer = true;
  h.actions.acceptKillSwitch();
  EXPECT_FALSE(h.tunnel.showsKillSwitchOffer.get());
  EXPECT_TRUE(h.tunnel.killSwitch.get());
  // The accepted answer also reaches the shared defaults, not just the controller's own value.
  EXPECT_TRUE(VESKARShared::killSwitchChosen());
}

}  // namespace
}  // namespace veskar
