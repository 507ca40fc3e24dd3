// The toggle command against the in-process tunnel service.
#include "app/tunnel/toggle_vpn_intent.h"

#include <gtest/gtest.h>

#include "app/testing/fake_tunnel_service.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// Drives perform against a fake service and a manual clock, and checks the stored profiles,
// recorded starts and user text that result. Each test stores a profile or queues an error, sets
// the shared settings, and calls the fixture's perform, which runs the coroutine and moves the
// clock so that waits end without real time passing. The profiles live in the fake service, so
// several perform calls within one test build on each other.
class ToggleTest : public testing::SharedContainerTest {
 protected:
  // Returns the identifier of the stored profile, which the tests use to set its status and read
  // it back. The profile is enabled, so only the two parameters vary between tests.
  std::string addProfile(bool onDemand, bool includeAll) {
    ne::Profile profile;
    profile.isEnabled = true;
    profile.isOnDemandEnabled = onDemand;
    profile.onDemandRules = {ne::OnDemandRule{}};
    profile.protocolConfiguration = ne::TunnelProtocol{};
    profile.protocolConfiguration->providerBundleIdentifier = "com.veskar.ios.tunnel";
    profile.protocolConfiguration->includeAllNetworks = includeAll;
    return service.addStored(profile);
  }
  ToggleVPNIntent::Outcome perform(bool connected) {
    std::optional<ToggleVPNIntent::Outcome> result;
    app::spawn([&](app::CancelToken) -> QCoro::Task<> {
      result = co_await ToggleVPNIntent::perform(service, clock, connected);
    });
    // Thirty seconds is longer than the 5 seconds of disconnectWait, so a session that never goes
    // down still lets the coroutine finish. If it did not finish, result would stay empty and the
    // next line would fail the test.
    clock.advance(30);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ToggleVPNIntent::Outcome{});
  }

  // Declared before service, which is constructed with it; members are initialised in declaration
  // order.
  app::ManualAppClock clock;
  testing::FakeTunnelService service{clock};
};

using ToggleVPNIntent::NotReady;
using ToggleVPNIntent::Outcome;

// Turning on with nothing to start is a failure the command reports; turning off is done.
TEST_F(ToggleTest, OnPathSaysWhyItStartedNothing) {
  struct Row {
    const char* name;
    bool signedIn;
    const char* relay;
    bool profile;
    NotReady expected;
    const char* text;
  };
  // The rows without a profile come first: the window's profile, once made, stays.
  const Row rows[] = {
      {"never connected", true, "se-1", false, NotReady::noProfile,
       "VESKAR hasn\u2019t connected from its window yet. Open VESKAR and connect once."},
      {"signed out", false, "se-1", true, NotReady::signedOut,
       "You\u2019re not signed in. Open VESKAR and sign in first."},
      {"no location", true, "", true, NotReady::noLocation,
       "No location is chosen. Open VESKAR and pick one first."},
  };
  // The first row passes the sign-in and location checks and fails only for lack of a profile. The
  // later rows have one, so each fails at its own check.
  for (const Row& row : rows) {
    if (row.profile && service.storedProfiles().empty()) addProfile(true, false);
    VESKARShared::setSignedIn(row.signedIn);
    VESKARShared::setRelayId(row.relay);
    const Outcome outcome = perform(true);
    EXPECT_EQ(outcome, (Outcome{std::nullopt, row.expected})) << row.name;
    EXPECT_EQ(ToggleVPNIntent::failureText(outcome), row.text) << row.name;
    EXPECT_TRUE(service.starts.empty()) << row.name;
    // No user start is recorded because perform returns before it reaches turnOn.
    EXPECT_EQ(VESKARShared::userStartAt(), std::nullopt) << row.name;
    EXPECT_TRUE(perform(false).done()) << row.name;
  }
}

TEST_F(ToggleTest, ServiceFailuresAreToldWithoutTheirCodes) {
  struct Row {
    ne::Error error;
    const char* text;
  };
  const Row rows[] = {
      {ne::control_error(ne::ControlErrorCode::unreachable, "no daemon"),
       "The VESKAR service isn\u2019t running. Open VESKAR to start it."},
      {ne::control_error(ne::ControlErrorCode::refused, "not allowed"),
       "You\u2019re not allowed to control the VESKAR service. Ask an administrator to add you to "
       "the \u201cveskar\u201d group, then log in again."},
  };
  for (const Row& row : rows) {
    // The load fails before sign-in, location or profile are looked at, so this test sets up none
    // of them.
    service.loadErrors = {row.error};
    const Outcome outcome = perform(true);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(ToggleVPNIntent::failureText(outcome), row.text);
  }
}

TEST_F(ToggleTest, OnPathStartsAsControlAndRewritesOnlyWhenSettingsDiffer) {
  const std::string id = addProfile(true, false);
  // Signed out: nothing, not even a recorded user start.
  VESKARShared::setRelayId("se-1");
  VESKARShared::setSignedIn(true);
  EXPECT_TRUE(perform(true).done());
  EXPECT_TRUE(service.saves.empty());  // enabled, on-demand on, settings match
  ASSERT_EQ(service.starts.size(), 1u);
  // Exactly these two options are expected, so an extra key in turnOn would fail here.
  EXPECT_EQ(*service.starts[0].options,
            (ValueDictionary{{"relayId", Value("se-1")}, {"veskar.startedBy", Value("control")}}));

  // The kill switch now differs from the stored includeAllNetworks, so turnOn saves once. That
  // save also writes the relay into the provider configuration, which the first start did not do.
  VESKARShared::setKillSwitch(true);
  service.setStatus(id, ne::Status::disconnected);
  EXPECT_TRUE(perform(true).done());
  ASSERT_EQ(service.saves.size(), 1u);
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(service.stored(id)->protocolConfiguration->providerConfiguration.at("relayId"),
            Value("se-1"));

  // The settings match after the save above, so the error comes from the start itself and reaches
  // the caller with its code.
  service.startErrors = {ne::vpn_error(ne::VPNErrorCode::configurationDisabled)};
  service.setStatus(id, ne::Status::disconnected);
  auto refused = perform(true);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 2);
}

// The session is connected when on-demand is withdrawn, so includeAllNetworks goes off only once
// it is down. The profile stays enabled because the stop worked and disabling it was not needed.
TEST_F(ToggleTest, OffPathLeavesOnDemandAndIncludeAllNetworksOff) {
  const std::string id = addProfile(true, true);
  service.setStatus(id, ne::Status::connected);
  EXPECT_TRUE(perform(false).done());
  EXPECT_EQ(service.status(id), ne::Status::disconnected);
  EXPECT_FALSE(service.stored(id)->isOnDemandEnabled);
  EXPECT_FALSE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_TRUE(service.stored(id)->isEnabled);
}

TEST_F(ToggleTest, OffPathWithAStopThatNeverLandsDisablesTheProfile) {
  const std::string id = addProfile(true, false);
  service.setStatus(id, ne::Status::connected);
  // The status stays connected after the stop, so the wait runs out and the sequence goes on to
  // disable the profile.
  service.stopTakesEffect = false;
  EXPECT_TRUE(perform(false).done());
  EXPECT_FALSE(service.stored(id)->isEnabled);
  EXPECT_FALSE(service.stored(id)->isOnDemandEnabled);
}

}  // namespace
}  // namespace veskar
