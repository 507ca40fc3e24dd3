#include "shared/kill_switch_policy.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using VpnStatus = SystemVPNStatus;
namespace K = KillSwitchPolicy;

TEST(SystemVPNStatus, Conversions) {
  EXPECT_EQ(SystemVPNStatusRule::fromStatus(0), VpnStatus::invalid);
  EXPECT_EQ(SystemVPNStatusRule::fromStatus(5), VpnStatus::disconnecting);
  EXPECT_EQ(SystemVPNStatusRule::fromStatus(6), VpnStatus::disconnecting);
  EXPECT_EQ(SystemVPNStatusRule::fromStatus(-1), VpnStatus::disconnecting);
  EXPECT_EQ(SystemVPNStatusRule::fromRawValue("reasserting"), VpnStatus::reasserting);
  EXPECT_FALSE(SystemVPNStatusRule::fromRawValue("Connected"));
  EXPECT_EQ(SystemVPNStatusRule::rawValue(VpnStatus::connecting), "connecting");
}

TEST(KillSwitchPolicy, StatusRules) {
  struct Row {
    K::Status status;
    bool running, stop;
  } rows[] = {
      {std::nullopt, false, true},
      {VpnStatus::invalid, false, true},
      {VpnStatus::disconnected, false, false},
      {VpnStatus::connecting, true, true},
      {VpnStatus::connected, true, true},
      {VpnStatus::reasserting, true, true},
      {VpnStatus::disconnecting, false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(K::sessionRunning(row.status), row.running);
    EXPECT_EQ(K::stopNeeded(row.status), row.stop);
  }
  EXPECT_EQ(K::includeAllNetworksWithOnDemand(true, true, VpnStatus::reasserting), std::nullopt);
  EXPECT_EQ(K::includeAllNetworksWithOnDemand(true, true, VpnStatus::disconnecting), true);
  EXPECT_EQ(K::includeAllNetworksWithOnDemand(true, false, VpnStatus::disconnecting), false);
  EXPECT_EQ(K::includeAllNetworksWithOnDemand(false, true, std::nullopt), false);
}

TEST(KillSwitchPolicy, Decisions) {
  EXPECT_TRUE(K::offerDue(false, false, false, true));
  EXPECT_FALSE(K::offerDue(true, false, false, true));
  EXPECT_FALSE(K::offerDue(false, true, false, true));
  EXPECT_FALSE(K::offerDue(false, false, false, false));
  EXPECT_TRUE(K::confirmBeforeEnabling(false, false));
  EXPECT_FALSE(K::confirmBeforeEnabling(true, false));

  EXPECT_FALSE(K::updateNoticeDue(std::nullopt, "2", true, true, true));
  EXPECT_FALSE(K::updateNoticeDue("2", "2", true, true, true));
  EXPECT_TRUE(K::updateNoticeDue("1", "2", false, false, true));
  EXPECT_TRUE(K::updateNoticeDue("1", "2", true, true, false));
  EXPECT_FALSE(K::updateNoticeDue("1", "2", true, false, false));

  EXPECT_TRUE(K::restartOnForeground(true, true));
  EXPECT_FALSE(K::restartOnForeground(true, false));

  EXPECT_TRUE(K::profileIncludesAllNetworks(true, true, std::nullopt, false));
  EXPECT_TRUE(K::profileIncludesAllNetworks(true, false, VpnStatus::connected, false));
  EXPECT_TRUE(K::profileIncludesAllNetworks(true, false, VpnStatus::disconnected, true));
  EXPECT_FALSE(K::profileIncludesAllNetworks(true, false, VpnStatus::disconnected, false));
  EXPECT_FALSE(K::profileIncludesAllNetworks(false, true, VpnStatus::connected, true));

  EXPECT_TRUE(K::blockingStranded(true, VpnStatus::disconnected, false));
  EXPECT_FALSE(K::blockingStranded(true, std::nullopt, false));
  EXPECT_FALSE(K::blockingStranded(true, VpnStatus::disconnected, true));

  EXPECT_TRUE(K::profileNeedsWriteBeforeStart(false, true, true, true));
  EXPECT_TRUE(K::profileNeedsWriteBeforeStart(true, false, true, true));
  EXPECT_FALSE(K::profileNeedsWriteBeforeStart(true, true, true, true));
  EXPECT_TRUE(K::profileNeedsWriteBeforeStart(true, true, false, true));
  EXPECT_FALSE(K::profileNeedsWriteBeforeStart(false, true, false, false));

  EXPECT_TRUE(K::runningSessionNeedsProfile(false, true, VpnStatus::connected));
  EXPECT_FALSE(K::runningSessionNeedsProfile(false, true, VpnStatus::connecting));
  EXPECT_FALSE(K::initialValue);
}

}  // namespace
}  // namespace veskar
