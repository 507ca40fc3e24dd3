// The application's tunnel control against the real control socket: an in-process tunnel
// service (profile store, session manager, control server, a fake packet-tunnel provider) run by
// root, and the application side run as an unprivileged user in group "veskar" (and one outside
// it, whom the package's polkit step decides on).
#include "app/tunnel/daemon_tunnel_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "app/runtime/app_defaults.h"
#include "app/secrets/memory_store.h"
#include "app/testing/in_process_daemon_test.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/tunnel/tunnel_error_text.h"
#include "platform/ne/control_server.h"
#include "platform/ne/polkit_authoriser.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/polkit_double.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// A relay list with one relay and no endpoints, enough for the fake provider, which opens no real
// tunnel.
const char* const kRelays = R"([{"relayId":"se-1","endpoints":[]}])";

// Exit codes of the application child name the step that failed.
enum Step : int {
  // The codes start at 10 to stay apart from 0 for success, 1 from the command-line program and 99
  // for a failed exec.
  kBecome = 10,
  kForeignProfileListed = 11,
  kLoadFailed = 12,
  kConnectError = 13,
  kNeverConnected = 14,
  kStatusesOutOfOrder = 15,
  kOffMainThread = 16,
  kTimedOut = 17,
};

class DaemonTunnelServiceTest : public testing::InProcessDaemonTest {
 protected:
  DaemonTunnelServiceTest() : InProcessDaemonTest(ne::ProfileKind::packetTunnel, "vskapp") {}

  std::optional<ne::Profile> applicationProfile() {
    auto stored = profiles();
    // Exactly one profile is expected, so a duplicate left by connecting fails the test just as a
    // missing one does.
    if (stored.size() != 1) return std::nullopt;
    return stored.front();
  }
};

// The application child: with the kill switch on, connect through the tunnel controller and
// watch the statuses arrive.
int connectAsApplication() {
  // QCoreApplication keeps a reference to argc and the argv pointers, so they must live as long as
  // app does.
  int argc = 1;
  char name[] = "veskar";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  app::AppDefaults::configure();
  // Set before the profile is created, since the parent process later checks that
  // includeAllNetworks was stored with it.
  VESKARShared::setKillSwitch(true);
  DaemonTunnelService service;
  app::SystemAppClock clock;
  std::vector<ne::Status> statuses;
  bool offMain = false;
  // The connection has no context object, so the lambda runs directly in the thread that emits.
  // That makes the thread check meaningful: a queued connection would hide an emission from
  // elsewhere.
  QObject::connect(&service, &TunnelService::statusChanged, [&](const QString& id) {
    offMain = offMain || QThread::currentThread() != app.thread();
    statuses.push_back(service.status(id.toStdString()));
  });
  // This is what the function returns if the timer ends the loop before the task has set a result.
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
    // The secrets watch and its delivery are in place before toggle(), because the parent expects
    // "veskar.secrets" among the options of the very first start.
    tunnel.secrets = TunnelSecretsWatch::create(store);
    tunnel.startSecretsDelivery();
    co_await tunnel.loadProfile();
    // strlen leaves the closing zero out of the bytes, so the relay list stays plain JSON.
    tunnel.relaysChanged(Bytes(kRelays, kRelays + std::strlen(kRelays)));
    co_await tunnel.toggle();
    if (tunnel.lastError.get()) co_return QCoreApplication::exit(result = kConnectError);
    // toggle() can return before the session is up, so this polls up to 100 times at 0.05 s, about
    // 5 s. Each sleep gives the event loop a chance to deliver status events.
    for (int i = 0; i < 100 && std::find(statuses.begin(), statuses.end(), ne::Status::connected) ==
                                   statuses.end();
         ++i) {
      co_await clock.sleep(0.05);
    }
    std::erase(statuses, ne::Status::disconnected);  // the new profile's first status
    if (statuses.empty() || statuses.back() != ne::Status::connected) {
      co_return QCoreApplication::exit(result = kNeverConnected);
    }
    // The whole list is compared, so a repeated connecting or a step back from connected to
    // connecting fails too.
    if (statuses != std::vector<ne::Status>{ne::Status::connecting, ne::Status::connected}) {
      co_return QCoreApplication::exit(result = kStatusesOutOfOrder);
    }
    if (offMain) co_return QCoreApplication::exit(result = kOffMainThread);
    QCoreApplication::exit(result = 0);
  });
  // Ends the loop after 20 s if some step never returns, so that the parent's wait() does not
  // hang.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(kTimedOut); });
  app.exec();
  return result;
}

// Runs one life of a profile from both sides. A child in the user's role connects, the parent
// inspects what the service stored and started, then a second child runs the real program to
// switch off.
TEST_F(DaemonTunnelServiceTest, ConnectThenToggleOffAsAGroupMember) {
  ne::Profile foreign;
  foreign.isEnabled = true;
  foreign.protocolConfiguration = ne::TunnelProtocol{};
  foreign.protocolConfiguration->providerBundleIdentifier = "com.example.other";
  // Stored for uid 0. The child must not see it, which it reports as kForeignProfileListed.
  ASSERT_TRUE(store_->save(0, foreign).ok());

  // Changing user happens in the child, so the test process stays root and can go on reading the
  // store.
  testing::ChildProcess connect([this] {
    if (!becomeApplication()) return int(kBecome);
    return connectAsApplication();
  });
  ASSERT_EQ(connect.wait(), 0);

  auto profile = applicationProfile();
  ASSERT_TRUE(profile);
  // Connecting switches on-demand on, and the kill switch set in the child shows up as
  // includeAllNetworks.
  EXPECT_TRUE(profile->isOnDemandEnabled);
  ASSERT_TRUE(profile->protocolConfiguration);
  EXPECT_TRUE(profile->protocolConfiguration->includeAllNetworks);
  {
    // The log is shared with the provider's side, so it is read under its mutex. The block
    // releases the lock before the next child makes the provider run again.
    std::lock_guard lock(log_->mutex);
    ASSERT_EQ(log_->startOptions.size(), 1u);
    const auto& options = *log_->startOptions[0];
    EXPECT_EQ(options.at("veskar.startedBy"), Value("app"));
    ASSERT_TRUE(options.contains("veskar.secrets"));
    EXPECT_TRUE(options.at("veskar.secrets").isData());
  }

  // The program is looked for in the directory of the test executable, so both must be built into
  // the same place.
  const auto veskar = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "veskar";
  testing::ChildProcess toggle([&] {
    if (!becomeApplication()) return int(kBecome);
    ::execl(veskar.c_str(), "veskar", "toggle", "--connected=false", nullptr);
    // Reached only when execl fails, as a successful one does not return.
    return 99;
  });
  ASSERT_EQ(toggle.wait(), 0);

  profile = applicationProfile();
  ASSERT_TRUE(profile);
  // Switching off has to clear both settings: on-demand left on could start the session again, and
  // includeAllNetworks left on could hold back traffic without a tunnel.
  EXPECT_FALSE(profile->isOnDemandEnabled);
  EXPECT_FALSE(profile->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(sessions_->status(uid_, profile->identifier).status, ne::Status::disconnected);
  // Root's own profile was never touched.
  auto rootProfiles = store_->load(0, ne::ProfileKind::packetTunnel);
  ASSERT_TRUE(rootProfiles.ok());
  ASSERT_EQ(rootProfiles.value().size(), 1u);
  // Still the revision of the one save at the start of the test.
  EXPECT_EQ(rootProfiles.value()[0].revision, 1u);
}

// The service with the package's polkit step, and a user outside the group.
class ApprovalTest : public DaemonTunnelServiceTest {
 protected:
  void SetUp() override {
    if (!polkit_.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    DaemonTunnelServiceTest::SetUp();
    // A skip or a failed ASSERT inside the base SetUp only returns from that function, so it has
    // to be checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    outsider_ = "vskout" + std::to_string(random_u32() % 100000);
    auto uid = accounts_.user(outsider_);
    ASSERT_TRUE(uid);
    outsiderUid_ = *uid;
    // Created by root, then handed to the outsider, who must be able to write settings there. The
    // group argument of -1 leaves the group as it is.
    std::filesystem::create_directories(tmp_ / "outsider");
    ::chown((tmp_ / "outsider").c_str(), outsiderUid_, static_cast<gid_t>(-1));
  }
  void configure(ne::ControlServer::Options& options) override {
    // The authoriser talks to the test's own polkit double, so the test itself controls each
    // decision.
    options.authoriser = std::make_shared<ne::PolkitAuthoriser>(
        ne::PolkitAuthority::Options{polkit_.address(), std::chrono::seconds(5)});
    // Anyone may open the socket, so a refusal comes from the polkit step and not from the file's
    // permissions.
    options.socketMode = 0666;
  }
  // In a child: the outsider, with settings of its own.
  bool becomeOutsider() {
    // The environment set after this survives execl, so the started program finds the same socket
    // and settings directory.
    if (!testing::SystemAccounts::become(outsider_)) return false;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "outsider").c_str(), 1);
    ::setenv(ne::kControlSocketVariable, socket().c_str(), 1);
    container::set_root(tmp_ / "no-container");
    return true;
  }

  veskar::testing::PolkitDouble polkit_;
  std::string outsider_;
  uid_t outsiderUid_ = 0;
};

TEST_F(ApprovalTest, AnOutsiderIsToldItIsNotAllowedUntilPolkitAuthorisesIt) {
  const auto veskar = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "veskar";
  const auto said = tmp_ / "toggle.err";
  testing::ChildProcess toggle([&] {
    // Opened while still root, before the change of user. O_CLOEXEC closes this descriptor at
    // exec, but the copy that dup2 puts on stderr does not inherit the flag.
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || !becomeOutsider()) return int(kBecome);
    ::execl(veskar.c_str(), "veskar", "toggle", "--connected=true", nullptr);
    return 99;
  });
  // 1 is the program's own failure code; 10 or 99 would mean that it never ran.
  EXPECT_EQ(toggle.wait(), 1);
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(TunnelErrorText::notAllowed), std::string::npos) << text;

  // From here the same user is let through, so the difference between the two runs is the polkit
  // decision.
  ASSERT_TRUE(polkit_.allow({ne::kControlAction}));
  testing::ChildProcess connect([this] {
    if (!becomeOutsider()) return int(kBecome);
    return connectAsApplication();
  });
  EXPECT_EQ(connect.wait(), 0);
  // One profile under the outsider's own uid: the refused attempt left no second one behind.
  auto theirs = store_->load(outsiderUid_, ne::ProfileKind::packetTunnel);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs.value().size(), 1u);
}

}  // namespace
}  // namespace veskar
