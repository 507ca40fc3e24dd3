// The application's tunnel control against the real control socket: an in-process tunnel
// service (profile store, session manager, control server, a fake packet-tunnel provider) run by
// root, and the application side run as an unprivileged user in group "veskar".
#include "app/tunnel/daemon_tunnel_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "app/runtime/app_defaults.h"
#include "app/secrets/memory_store.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/container.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ne/control_server.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

constexpr const char* kGroup = "veskar";
const char* const kRelays = R"([{"relayId":"se-1","endpoints":[]}])";

// Exit codes of the application child name the step that failed.
enum Step : int {
  kBecome = 10,
  kForeignProfileListed = 11,
  kLoadFailed = 12,
  kConnectError = 13,
  kNeverConnected = 14,
  kStatusesOutOfOrder = 15,
  kOffMainThread = 16,
  kTimedOut = 17,
};

class DaemonTunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemAccounts::available()) {
      GTEST_SKIP() << "needs root and useradd to run the application as a group member";
    }
    ::chmod(tmp_.path().c_str(), 0755);
    ASSERT_TRUE(accounts_.group(kGroup));
    user_ = "vskapp" + std::to_string(random_u32() % 100000);
    auto uid = accounts_.user(user_, kGroup);
    ASSERT_TRUE(uid);
    uid_ = *uid;
    std::filesystem::create_directories(tmp_ / "config");
    ::chown((tmp_ / "config").c_str(), uid_, static_cast<gid_t>(-1));

    log_ = std::make_shared<testing::FakeProviderLog>();
    providers_.add(ne::ProfileKind::packetTunnel, testing::fake_provider_factory(log_));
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

  // In a child: the application's user, settings and shared defaults in the test's folder.
  bool becomeApplication() {
    if (!testing::SystemAccounts::become(user_)) return false;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv(ne::kControlSocketVariable, socket().c_str(), 1);
    container::set_root(tmp_ / "no-container");
    return true;
  }
  std::filesystem::path socket() const { return tmp_ / "run" / "control.sock"; }
  std::optional<ne::Profile> applicationProfile() {
    auto loaded = store_->load(uid_, ne::ProfileKind::packetTunnel);
    if (!loaded.ok() || loaded.value().size() != 1) return std::nullopt;
    return loaded.value().front();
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

// The application child: with the kill switch on, connect through the tunnel controller and
// watch the statuses arrive.
int connectAsApplication() {
  int argc = 1;
  char name[] = "veskar";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  app::AppDefaults::configure();
  VESKARShared::setKillSwitch(true);
  DaemonTunnelService service;
  app::SystemAppClock clock;
  std::vector<ne::Status> statuses;
  bool offMain = false;
  QObject::connect(&service, &TunnelService::statusChanged, [&](const QString& id) {
    offMain = offMain || QThread::currentThread() != app.thread();
    statuses.push_back(service.status(id.toStdString()));
  });
  int result = kTimedOut;
  app::spawnLater([&](app::CancelToken) -> QCoro::Task<> {
    auto existing = co_await TunnelProfiles::loadTunnelManager(service);
    if (!existing.ok()) co_return QCoreApplication::exit(result = kLoadFailed);
    // Root's profile is not this user's: the fallback to the first profile must not find it.
    if (existing.value()) co_return QCoreApplication::exit(result = kForeignProfileListed);

    auto store = std::make_shared<MemoryStore>();
    const std::string device = R"({"privateKey":"x"})";
    (void)store->write(Bytes(device.begin(), device.end()), SecretItem::wgDevice);
    TunnelController tunnel(service, clock);
    tunnel.secrets = TunnelSecretsWatch::create(store);
    tunnel.startSecretsDelivery();
    co_await tunnel.loadProfile();
    tunnel.relaysChanged(Bytes(kRelays, kRelays + std::strlen(kRelays)));
    co_await tunnel.toggle();
    if (tunnel.lastError.get()) co_return QCoreApplication::exit(result = kConnectError);
    for (int i = 0; i < 100 && std::find(statuses.begin(), statuses.end(), ne::Status::connected) ==
                                   statuses.end();
         ++i) {
      co_await clock.sleep(0.05);
    }
    std::erase(statuses, ne::Status::disconnected);  // the new profile's first status
    if (statuses.empty() || statuses.back() != ne::Status::connected) {
      co_return QCoreApplication::exit(result = kNeverConnected);
    }
    if (statuses != std::vector<ne::Status>{ne::Status::connecting, ne::Status::connected}) {
      co_return QCoreApplication::exit(result = kStatusesOutOfOrder);
    }
    if (offMain) co_return QCoreApplication::exit(result = kOffMainThread);
    QCoreApplication::exit(result = 0);
  });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(kTimedOut); });
  app.exec();
  return result;
}

TEST_F(DaemonTunnelServiceTest, ConnectThenToggleOffAsAGroupMember) {
  ne::Profile foreign;
  foreign.isEnabled = true;
  foreign.protocolConfiguration = ne::TunnelProtocol{};
  foreign.protocolConfiguration->providerBundleIdentifier = "com.example.other";
  ASSERT_TRUE(store_->save(0, foreign).ok());

  testing::ChildProcess connect([this] {
    if (!becomeApplication()) return int(kBecome);
    return connectAsApplication();
  });
  ASSERT_EQ(connect.wait(), 0);

  auto profile = applicationProfile();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->isOnDemandEnabled);
  ASSERT_TRUE(profile->protocolConfiguration);
  EXPECT_TRUE(profile->protocolConfiguration->includeAllNetworks);
  {
    std::lock_guard lock(log_->mutex);
    ASSERT_EQ(log_->startOptions.size(), 1u);
    const auto& options = *log_->startOptions[0];
    EXPECT_EQ(options.at("veskar.startedBy"), Value("app"));
    ASSERT_TRUE(options.contains("veskar.secrets"));
    EXPECT_TRUE(options.at("veskar.secrets").isData());
  }

  const auto veskar = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "veskar";
  testing::ChildProcess toggle([&] {
    if (!becomeApplication()) return int(kBecome);
    ::execl(veskar.c_str(), "veskar", "toggle", "--connected=false", nullptr);
    return 99;
  });
  ASSERT_EQ(toggle.wait(), 0);

  profile = applicationProfile();
  ASSERT_TRUE(profile);
  EXPECT_FALSE(profile->isOnDemandEnabled);
  EXPECT_FALSE(profile->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(sessions_->status(uid_, profile->identifier).status, ne::Status::disconnected);
  // Root's own profile was never touched.
  auto rootProfiles = store_->load(0, ne::ProfileKind::packetTunnel);
  ASSERT_TRUE(rootProfiles.ok());
  ASSERT_EQ(rootProfiles.value().size(), 1u);
  EXPECT_EQ(rootProfiles.value()[0].revision, 1u);
}

}  // namespace
}  // namespace veskar
