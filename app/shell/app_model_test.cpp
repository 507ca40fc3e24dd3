// The application's object graph over in-process services: the order of start-up, the account
// store's callbacks reaching the tunnel controller, and the launch task.
#include "app/shell/app_model.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/account/testing/fake_account_service.h"
#include "app/account/testing/scripted_store.h"
#include "app/testing/fake_tunnel_service.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using Phase = AccountStore::Phase;
using testing::FakeTunnelService;

constexpr const char* kNumber = "1234567890123456";
constexpr const char* kDevice = R"({"privateKey":"migrated"})";

// A keychain whose migration and reads of the tunnel's device record go to the shared event log.
// Its migration brings the device record into its current form.
class RecordingStore final : public SecretStore {
 public:
  explicit RecordingStore(std::vector<std::string>& events) : events_(events) {}

  std::optional<SecretBytes> read(SecretItem item) override {
    auto found = inner.read(item);
    note(item, found.has_value());
    return found;
  }
  SecretLookup lookup(SecretItem item) override {
    auto found = inner.lookup(item);
    note(item, found.has_value());
    return found;
  }
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                       SecretItem item) override {
    return inner.write(bytes, item);
  }
  void remove(SecretItem item) override { inner.remove(item); }
  void migrate() override {
    events_.push_back("migrate");
    inner.put(SecretItem::wgDevice, kDevice);
  }

  testing::ScriptedStore inner;

 private:
  void note(SecretItem item, bool found) {
    if (item == SecretItem::wgDevice) events_.push_back(found ? "read device" : "no device");
  }
  std::vector<std::string>& events_;
};

class AppModelTest : public testing::SharedContainerTest {
 protected:
  void SetUp() override {
    SharedContainerTest::SetUp();
    keychain = std::make_shared<RecordingStore>(events);
  }
  void TearDown() override {
    model.reset();
    app::drainMainLoop();
    SharedContainerTest::TearDown();
  }

  AppModel& make() {
    AppModel::Environment env;
    env.tunnelService = &service;
    env.clock = &clock;
    env.makeActivator = [this] {
      events.push_back("activator");
      auto activator = std::make_unique<SystemExtensionActivator>();
      activator->onRefresh = [this] { events.push_back("state query"); };
      return activator;
    };
    env.makeSplitTunnel = [this] {
      events.push_back("split tunnel");
      return std::make_unique<SplitTunnelController>();
    };
    env.makeSecretStore = [this] {
      events.push_back("keychain");
      return keychain;
    };
    env.accountConfig = [this]() -> const AccountConfig& { return config; };
    env.accountSession = [this] { return http; };
    env.defaults = [this] { return Defaults::in(dir_.path() / "standard", "standard"); };
    env.recoverySheetFolder = dir_.path() / "RecoverySheet";
    model = std::make_unique<AppModel>(std::move(env));
    return *model;
  }

  // Runs a task to its end, moving the clock through the tunnel controller's short waits.
  template <class F>
  void run(F body) {
    auto handle = app::spawn([body](app::CancelToken) -> QCoro::Task<> { co_await body(); });
    for (int i = 0; i < 100 && !handle.done(); ++i) {
      testing::settle();
      clock.advance(0.5);
    }
    ASSERT_TRUE(handle.done());
  }

  std::vector<std::string> events;
  std::shared_ptr<RecordingStore> keychain;
  app::ManualAppClock clock;
  FakeTunnelService service{clock};
  std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
  testing::FakeAccountService accounts{http};
  AccountConfig config{QUrl("https://acct.test/"), std::nullopt};
  std::unique_ptr<AppModel> model;
};

std::ptrdiff_t position(const std::vector<std::string>& events, const std::string& event) {
  auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

TEST_F(AppModelTest, BuildsTheGraphInOrder) {
  std::filesystem::create_directories(dir_.path() / "RecoverySheet" / "old");
  AppModel& app = make();

  // Service state first, then the split controller, then the keychain and the account store
  // (whose migration comes before any read of the tunnel's secrets).
  const std::vector<std::string> start(events.begin(), events.begin() + 5);
  EXPECT_EQ(start, (std::vector<std::string>{"activator", "state query", "split tunnel", "keychain",
                                             "migrate"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "RecoverySheet"));
  EXPECT_EQ(app.tunnel().systemExtension, &app.sysext());
  EXPECT_EQ(app.splitTunnel().bound, &app.tunnel());
  EXPECT_EQ(app.tunnel().secrets.get(), &app.secrets());
  EXPECT_EQ(app.tunnel().apiBaseURL, std::optional<std::string>("https://acct.test/"));

  // The first delivery reads the device record as migrated.
  events.clear();
  clock.advance(TunnelController::secretsDeliveryDelay);
  testing::settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "read device");
  EXPECT_EQ(position(events, "no device"), -1);
}

TEST_F(AppModelTest, PublishesTheStoredSignInStateAtLaunch) {
  struct Row {
    const char* name;
    bool numberSaved;
    bool flagBefore;
  };
  const Row rows[] = {
      {"signed in, flag left false by an earlier run", true, false},
      {"signed out, flag left true by an earlier run", false, true},
  };
  for (const Row& r : rows) {
    model.reset();
    keychain = std::make_shared<RecordingStore>(events);
    if (r.numberSaved) keychain->inner.put(SecretItem::accountNumber, kNumber);
    VESKARShared::setSignedIn(r.flagBefore);
    AppModel& app = make();
    EXPECT_EQ(app.account().phase(), r.numberSaved ? Phase::signedIn : Phase::signedOut) << r.name;
    EXPECT_EQ(VESKARShared::signedIn(), r.numberSaved) << r.name;
  }
}

TEST_F(AppModelTest, AccountCallbacksReachTheTunnelController) {
  accounts.addAccount(kNumber);
  AppModel& app = make();
  std::vector<bool> disconnecting;
  app.tunnel().disconnecting.observe(
      [&](const bool&) { disconnecting.push_back(app.tunnel().disconnecting.get()); });

  // Directory data becomes the relays and issuer keys of the saved profile.
  const QByteArray relays = R"([{"relayId":"se-1","endpoints":[]}])";
  const QByteArray issuerKeys = R"([{"key_id":"k1","not_after":1}])";
  app.account().onRelays(relays);
  app.account().onIssuerKeys(issuerKeys);
  EXPECT_EQ(app.tunnel().relays.get(), std::vector<std::string>{"se-1"});
  run([&] { return app.tunnel().toggle(); });
  ASSERT_FALSE(service.saves.empty());
  const auto& config = service.saves.back().protocolConfiguration->providerConfiguration;
  EXPECT_EQ(config.at("relays"), Value(Bytes(relays.begin(), relays.end())));
  EXPECT_EQ(config.at("issuerKeys"), Value(Bytes(issuerKeys.begin(), issuerKeys.end())));
  EXPECT_EQ(config.at("apiBaseURL"), Value(std::string("https://acct.test/")));

  // Signing in publishes the flag and starts nothing.
  disconnecting.clear();
  run([&] { return app.account().signIn(kNumber); });
  EXPECT_EQ(app.account().phase(), Phase::signedIn);
  EXPECT_TRUE(VESKARShared::signedIn());
  EXPECT_TRUE(disconnecting.empty());

  // Switching accounts disconnects while the phase stays signed in.
  app.account().onAccountSwitch();
  run([] { return []() -> QCoro::Task<> { co_return; }(); });
  EXPECT_EQ(disconnecting, (std::vector<bool>{true, false}));
  EXPECT_TRUE(VESKARShared::signedIn());

  // Signing out writes the flag, then disconnects.
  disconnecting.clear();
  app.account().signOut(false, false);
  EXPECT_FALSE(VESKARShared::signedIn());
  run([] { return []() -> QCoro::Task<> { co_return; }(); });
  EXPECT_EQ(disconnecting, (std::vector<bool>{true, false}));
}

TEST_F(AppModelTest, LaunchTaskRefreshesTheAccountOnlyAfterTheProfileLoad) {
  accounts.addAccount(kNumber);
  keychain->inner.put(SecretItem::accountNumber, kNumber);
  service.callDuration = 5;
  // The refresh follows a failed load as it follows a successful one.
  service.loadErrors.push_back(ne::Error{"test", 1, "refused"});
  AppModel& app = make();
  testing::settle();
  EXPECT_EQ(service.calls, std::vector<std::string>{"load"});
  EXPECT_TRUE(http->requests().empty()) << "the refresh waits for the profile load";

  clock.advance(5);
  for (int i = 0; i < 50 && !app.launchTask().done(); ++i) testing::settle();
  EXPECT_TRUE(app.launchTask().done());
  EXPECT_FALSE(http->requests().empty());
  EXPECT_EQ(accounts.routes().front(), "GET v1/account");
}

}  // namespace
}  // namespace veskar
