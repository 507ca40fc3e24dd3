// The split-tunnelling controller against the real control socket: an in-process tunnel service
// (profile store, session manager, control server, a fake transparent-proxy provider) run by
// root, and the application side run as an unprivileged member of group "veskar".
#include "app/split/split_tunnel_controller.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTimer>

#include "app/runtime/app_defaults.h"
#include "app/testing/in_process_daemon_test.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "platform/ne/control_server.h"
#include "platform/testing/child_process.h"

namespace veskar {
namespace {

const SplitTunnelApp kCurl{"curl", "curl", "/usr/bin/curl"};

// Exit codes of the application child name the step that failed.
enum Step : int {
  kBecome = 10,
  kNotActive = 11,
  kNotOff = 12,
  kTimedOut = 13,
};

class SplitControllerDaemonTest : public testing::InProcessDaemonTest {
 protected:
  SplitControllerDaemonTest()
      : InProcessDaemonTest(ne::ProfileKind::transparentProxy, "vsksplit") {}
};

// The application child: with the VPN connected, turns split tunnelling on (or off) and waits for
// the controller to settle on `expected`.
int chooseAsApplication(bool on, SplitTunnelController::Status expected, int failure) {
  int argc = 1;
  char name[] = "veskar";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  app::AppDefaults::configure();
  DaemonTunnelService service;
  app::SystemAppClock clock;
  app::Published<TunnelSnapshot> snapshot;
  TunnelSnapshot connected;
  connected.phase = TunnelSnapshot::Phase::connected;
  snapshot = connected;
  app::Published<bool> killSwitch{false};
  SplitTunnelController split(app::AppDefaults::standard(), service, clock);
  split.bind(snapshot, killSwitch);
  int result = kTimedOut;
  app::spawnLater([&](app::CancelToken) -> QCoro::Task<> {
    if (on) split.setApps({kCurl});
    split.setEnabled(on);
    for (int i = 0; i < 200 && (split.syncing() || split.status.get() != expected); ++i) {
      co_await clock.sleep(0.05);
    }
    QCoreApplication::exit(result = split.status.get() == expected ? 0 : failure);
  });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(kTimedOut); });
  app.exec();
  return result;
}

TEST_F(SplitControllerDaemonTest, AnEnabledPolicyCreatesAndStartsTheProxyProfileAndOffRemovesIt) {
  testing::ChildProcess enable([this] {
    if (!becomeApplication()) return int(kBecome);
    return chooseAsApplication(true, SplitTunnelController::Status::active, kNotActive);
  });
  ASSERT_EQ(enable.wait(), 0);

  auto stored = profiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].localizedDescription, "VESKAR Split Tunneling");
  EXPECT_TRUE(stored[0].isEnabled);
  ASSERT_TRUE(stored[0].protocolConfiguration);
  const Value& policy =
      stored[0].protocolConfiguration->providerConfiguration.at("splitTunnelPolicy");
  ASSERT_TRUE(policy.asData());
  auto decoded = SplitTunnelPolicy::decode(*policy.asData());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->apps, std::vector<SplitTunnelApp>{kCurl});
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_EQ(log_->startOptions.size(), 1u);  // the start reached the provider
  }
  EXPECT_TRUE(isSessionActive(sessions_->status(uid_, stored[0].identifier).status));

  testing::ChildProcess disable([this] {
    if (!becomeApplication()) return int(kBecome);
    return chooseAsApplication(false, SplitTunnelController::Status::off, kNotOff);
  });
  ASSERT_EQ(disable.wait(), 0);
  EXPECT_TRUE(profiles().empty());
}

}  // namespace
}  // namespace veskar
