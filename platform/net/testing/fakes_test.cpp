// The fakes keep the promises of the interfaces they stand in for: answers in call order and
// exactly once, no update after cancel.
#include <gtest/gtest.h>

#include "platform/net/testing/fake_network_settings_applier.h"
#include "platform/net/testing/fake_path_monitor.h"

namespace veskar::net::testing {
namespace {

TEST(FakeNetworkSettingsApplierTest, HeldAnswersCompleteInCallOrder) {
  FakeNetworkSettingsApplier applier;
  applier.hold();
  std::vector<std::string> answers;
  TunnelNetworkSettings settings;
  settings.mtu = 1280;
  applier.apply(settings, [&](auto e) { answers.push_back(e ? "first " + e->domain : "first"); });
  applier.apply(std::nullopt, [&](auto e) { answers.push_back(e ? "second error" : "second"); });
  EXPECT_EQ(applier.pending(), 2u);
  EXPECT_TRUE(applier.complete_next(NetError{"d", 19, "x"}));
  // Switching to immediate answers still lets the held call go first.
  applier.answer_with(std::nullopt);
  applier.apply(settings, [&](auto) { answers.push_back("third"); });
  EXPECT_TRUE(applier.complete_next());
  EXPECT_TRUE(applier.complete_next());
  EXPECT_FALSE(applier.complete_next());
  EXPECT_EQ(answers, (std::vector<std::string>{"first d", "second", "third"}));
  EXPECT_EQ(applier.calls().size(), 3u);
  EXPECT_EQ(applier.applied(), settings);
}

TEST(FakePathMonitorTest, FirstUpdateAtStartThenOnlyChangesUntilCancelled) {
  FakePathMonitor monitor;
  std::vector<NetworkPath> seen;
  monitor.start({}, [&](const NetworkPath& p) { seen.push_back(p); });
  auto wired = FakePathMonitor::satisfied({{"eth0", 2, InterfaceType::wired, {}}});
  monitor.set_path(wired);
  monitor.set_path(wired);
  monitor.cancel();
  monitor.set_path({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, PathStatus::unsatisfied);
  EXPECT_EQ(seen[1], wired);
}

}  // namespace
}  // namespace veskar::net::testing
