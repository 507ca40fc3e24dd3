// The split-tunnelling controller against the real control socket: an in-process tunnel service
// (profile store, session manager, control server, a fake transparent-proxy provider) run by
// root, and the application side run as an unprivileged member of group "veskar".
#include "app/split/split_tunnel_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTimer>

#include "app/runtime/app_defaults.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "platform/container.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ne/control_server.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

constexpr const char* kGroup = "veskar";
const SplitTunnelApp kCurl{"curl", "curl", "/usr/bin/curl"};

// Exit codes of the application child name the step that failed.
enum Step : int {
  kBecome = 10,
  kNotActive = 11,
  kNotOff = 12,
  kTimedOut = 13,
};

class SplitControllerDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemAccounts::available()) {
      GTEST_SKIP() << "needs root and useradd to run the application as a group member";
    }
    ::chmod(tmp_.path().c_str(), 0755);
    ASSERT_TRUE(accounts_.group(kGroup));
    user_ = "vsksplit" + std::to_string(random_u32() % 100000);
    auto uid = accounts_.user(user_, kGroup);
    ASSERT_TRUE(uid);
    uid_ = *uid;
    std::filesystem::create_directories(tmp_ / "config");
    ::chown((tmp_ / "config").c_str(), uid_, static_cast<gid_t>(-1));

    log_ = std::make_shared<testing::FakeProviderLog>();
    providers_.add(ne::ProfileKind::transparentProxy, testing::fake_provider_factory(log_));
    store_ = std::make_unique<ne::ProfileStore>(tmp_ / "profiles");
    sessions_ = std::make_unique<ne::SessionManager>(queue_, *store_, providers_, network_);
    ne::ControlServer::Options options;
    options.socket = tmp_ / "run" / "control.sock";
    server_ = std::make_unique<ne::ControlServer>(options, queue_, *store_, *sessions_);
    sessions_->setStatusObserver(
        [this](uid_t owner, const std::string& id, const ne::SessionStatus& status) {
          server_->broadcastStatus(owner, id, status);
        });
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    ::chmod((tmp_ / "run").c_str(), 0755);
  }
  void TearDown() override {
    if (server_) server_->stop();
    queue_.sync([] {});
  }

  // In a child: the application's user and settings in the test's folder.
  bool becomeApplication() {
    if (!testing::SystemAccounts::become(user_)) return false;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv(ne::kControlSocketVariable, (tmp_ / "run" / "control.sock").c_str(), 1);
    container::set_root(tmp_ / "no-container");
    return true;
  }
  std::vector<ne::Profile> proxies() {
    auto loaded = store_->load(uid_, ne::ProfileKind::transparentProxy);
    return loaded.ok() ? loaded.value() : std::vector<ne::Profile>{};
  }

  testing::TempDir tmp_;
  testing::SystemAccounts accounts_;
  std::string user_;
  uid_t uid_ = 0;
  dispatch::SerialQueue queue_{"com.veskar.test.tunneld"};
  ne::ProviderRegistry providers_;
  testing::FakeSessionNetwork network_;
  std::shared_ptr<testing::FakeProviderLog> log_;
  std::unique_ptr<ne::ProfileStore> store_;
  std::unique_ptr<ne::SessionManager> sessions_;
  std::unique_ptr<ne::ControlServer> server_;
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

  auto stored = proxies();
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
  EXPECT_TRUE(proxies().empty());
}

}  // namespace
}  // namespace veskar
