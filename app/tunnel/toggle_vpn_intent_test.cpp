// The toggle command against the in-process tunnel service.
#include "app/tunnel/toggle_vpn_intent.h"

#include <gtest/gtest.h>

#include "app/testing/fake_tunnel_service.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

class ToggleTest : public testing::SharedContainerTest {
 protected:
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
  std::optional<ne::Error> perform(bool connected) {
    std::optional<std::optional<ne::Error>> result;
    app::spawn([&](app::CancelToken) -> QCoro::Task<> {
      result = co_await ToggleVPNIntent::perform(service, clock, connected);
    });
    clock.advance(30);
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::nullopt);
  }

  app::ManualAppClock clock;
  testing::FakeTunnelService service{clock};
};

TEST_F(ToggleTest, WithoutProfileBothPathsDoNothing) {
  EXPECT_EQ(perform(true), std::nullopt);
  EXPECT_EQ(perform(false), std::nullopt);
  EXPECT_TRUE(service.saves.empty());
  EXPECT_TRUE(service.starts.empty());
}

TEST_F(ToggleTest, OnPathStartsAsControlAndRewritesOnlyWhenSettingsDiffer) {
  const std::string id = addProfile(true, false);
  // Signed out: nothing, not even a recorded user start.
  VESKARShared::setRelayId("se-1");
  VESKARShared::setSignedIn(false);
  EXPECT_EQ(perform(true), std::nullopt);
  EXPECT_TRUE(service.starts.empty());
  EXPECT_EQ(VESKARShared::userStartAt(), std::nullopt);

  VESKARShared::setSignedIn(true);
  EXPECT_EQ(perform(true), std::nullopt);
  EXPECT_TRUE(service.saves.empty());  // enabled, on-demand on, settings match
  ASSERT_EQ(service.starts.size(), 1u);
  EXPECT_EQ(*service.starts[0].options,
            (ValueDictionary{{"relayId", Value("se-1")}, {"veskar.startedBy", Value("control")}}));

  VESKARShared::setKillSwitch(true);
  service.setStatus(id, ne::Status::disconnected);
  EXPECT_EQ(perform(true), std::nullopt);
  ASSERT_EQ(service.saves.size(), 1u);
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(service.stored(id)->protocolConfiguration->providerConfiguration.at("relayId"),
            Value("se-1"));

  service.startErrors = {ne::vpn_error(ne::VPNErrorCode::configurationDisabled)};
  service.setStatus(id, ne::Status::disconnected);
  auto refused = perform(true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 2);
}

TEST_F(ToggleTest, OffPathLeavesOnDemandAndIncludeAllNetworksOff) {
  const std::string id = addProfile(true, true);
  service.setStatus(id, ne::Status::connected);
  EXPECT_EQ(perform(false), std::nullopt);
  EXPECT_EQ(service.status(id), ne::Status::disconnected);
  EXPECT_FALSE(service.stored(id)->isOnDemandEnabled);
  EXPECT_FALSE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_TRUE(service.stored(id)->isEnabled);
}

TEST_F(ToggleTest, OffPathWithAStopThatNeverLandsDisablesTheProfile) {
  const std::string id = addProfile(true, false);
  service.setStatus(id, ne::Status::connected);
  service.stopTakesEffect = false;
  EXPECT_EQ(perform(false), std::nullopt);
  EXPECT_FALSE(service.stored(id)->isEnabled);
  EXPECT_FALSE(service.stored(id)->isOnDemandEnabled);
}

}  // namespace
}  // namespace veskar
