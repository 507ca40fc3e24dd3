// The application's object graph over in-process services: the order of start-up, the account
// store's callbacks reaching the tunnel controller, and the launch task.
#include "app/shell/app_model.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/shell/testing/app_model_fixture.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using AccountPhase = AccountStore::Phase;
using testing::kNumber;

class AppModelTest : public testing::AppModelFixture {};

std::ptrdiff_t position(const std::vector<std::string>& events, const std::string& event) {
  auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

TEST_F(AppModelTest, BuildsTheGraphInOrder) {
  AppModel& app = make();

  // Service state first, then the split controller, then the keychain and the account store
  // (whose migration comes before any read of the tunnel's secrets).
  const std::vector<std::string> start(events.begin(), events.begin() + 6);
  EXPECT_EQ(start, (std::vector<std::string>{"recovery sheet removed", "activator", "state query",
                                             "split tunnel", "keychain", "migrate"}));
  EXPECT_EQ(app.tunnel().systemExtension, &app.sysext());
  app.tunnel().killSwitch = true;
  EXPECT_TRUE(app.splitTunnel().killSwitch()) << "the split controller follows the tunnel";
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
    keychain = std::make_shared<testing::RecordingStore>(events);
    if (r.numberSaved) keychain->inner.put(SecretItem::accountNumber, kNumber);
    VESKARShared::setSignedIn(r.flagBefore);
    AppModel& app = make();
    EXPECT_EQ(app.account().phase(),
              r.numberSaved ? AccountPhase::signedIn : AccountPhase::signedOut)
        << r.name;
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
  EXPECT_EQ(app.account().phase(), AccountPhase::signedIn);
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
  // Every load fails (the split controller's as well): the refresh follows a failed load as it
  // follows a successful one.
  service.loadErrors = {ne::Error{"test", 1, "refused"}, ne::Error{"test", 1, "refused"}};
  AppModel& app = make();
  testing::settle();
  EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "load"), 1);
  EXPECT_TRUE(http->requests().empty()) << "the refresh waits for the profile load";

  clock.advance(5);
  EXPECT_TRUE(service.loadErrors.empty());
  for (int i = 0; i < 50 && !app.launchTask().done(); ++i) testing::settle();
  EXPECT_TRUE(app.launchTask().done());
  EXPECT_FALSE(http->requests().empty());
  EXPECT_EQ(accounts.routes().front(), "GET v1/account");
}

}  // namespace
}  // namespace veskar
