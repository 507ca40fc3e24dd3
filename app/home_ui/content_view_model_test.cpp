// The home window's model over a real tunnel controller (in-memory tunnel service) and account
// store: what each state shows, the failure card's life, the location and synced-number cards,
// the prompts' answers and the looks chosen by system level.
#include "app/home_ui/content_view_model.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/account/account_store.h"
#include "app/home/view_style_rules.h"
#include "app/runtime/task.h"
#include "app/secrets/memory_store.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "shared/testing/shared_container.h"

namespace veskar {
namespace {

using Phase = TunnelSnapshot::Phase;

// The bytes go in without a terminating zero. The write's result is dropped, so a failed write
// would show up only in a later expectation. Writing the same item again replaces the number,
// which is how the synced-number test makes another one appear.
void putText(SecretStore& store, SecretItem item, const std::string& text) {
  (void)store.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, item);
}

// The controller, the account store and the model hold on to the clock, service and keychain
// members, which stand ahead of them and so outlive them. They are pointers because they can be
// built only once the base class has set up, and must go in a chosen order.
class ContentViewModelTest : public testing::SharedContainerTest {
 protected:
  void SetUp() override {
    SharedContainerTest::SetUp();
    // Written before the account store is built, so it is the number in use from the start. A
    // different number put under the same item later then counts as a synced one.
    putText(keychain, SecretItem::accountNumber, "1111222233334444");
    tunnel = std::make_unique<TunnelController>(service, clock);
    account =
        std::make_unique<AccountStore>(AccountConfig{}, nullptr, keychain, Defaults::standard());
    // Two relays share Stockholm and one is alone in Frankfurt, so texts that number a relay and
    // texts that don't can both be checked. The relay is set on the controller, not picked through
    // the model, so the location stays automatic.
    tunnel->relays = {"se-sto-1", "se-sto-2", "de-fra-1"};
    tunnel->relayId = "se-sto-2";
    model = std::make_unique<ContentViewModel>(*tunnel, *account, keychain, clock,
                                               Defaults::standard());
  }
  void TearDown() override {
    // The model refers to both the controller and the account store, so it goes first. Work still
    // queued on the main loop then runs while those two exist.
    model.reset();
    app::drainMainLoop();
    account.reset();
    tunnel.reset();
    SharedContainerTest::TearDown();
  }

  // Puts a fresh snapshot straight into the controller, so nothing carries over from the last one,
  // the transport included. `at` is in seconds since 2001: the default 100 lies 900 seconds before
  // the clock's 1000. Repeating both detail and time repeats the same failure.
  void show(Phase phase, std::optional<std::string> detail = {}, double at = 100) {
    TunnelSnapshot shot;
    shot.phase = phase;
    shot.detail = std::move(detail);
    shot.updatedAt = Date::since2001(at);
    tunnel->snapshot = shot;
  }

  int argc = 0;
  QCoreApplication app{argc, nullptr};
  // Stands at 1000 throughout, so elapsed times come out exact.
  app::ManualAppClock clock{Date::since2001(1000)};
  testing::FakeTunnelService service{clock};
  MemoryStore keychain;
  std::unique_ptr<TunnelController> tunnel;
  std::unique_ptr<AccountStore> account;
  std::unique_ptr<ContentViewModel> model;
};

TEST_F(ContentViewModelTest, HeroAndPrimaryButtonFollowThePhase) {
  struct Row {
    Phase phase;
    std::optional<std::string> detail;
    const char* title;
    const char* subtitle;
    const char* button;
    bool prominent;
  };
  // The racing subtitle says "Stockholm" without a number even though se-sto-2 is selected; the
  // failure card's title does number it. A stalled connect changes the subtitle alone. `prominent`
  // is also the expected brand tint.
  const Row rows[] = {
      {Phase::idle, {}, "Not Protected", "Your connection isn\u2019t private.", "Connect", true},
      {Phase::racing, {}, "Connecting\u2026", "Securing a route to Stockholm", "Cancel", false},
      {Phase::racing, "connect_stalled", "Connecting\u2026",
       "This is taking longer than usual. You can disconnect and try again.", "Cancel", false},
      {Phase::connected, {}, "Protected", "", "Disconnect", false},
      {Phase::reasserting,
       {},
       "Reconnecting\u2026",
       "Network changed. Restoring your connection.",
       "Disconnect",
       false},
      {Phase::blocking,
       {},
       "Traffic Paused",
       "Kill Switch is holding traffic until VESKAR reconnects.",
       "Disconnect",
       false},
      {Phase::failed,
       {},
       "Not Connected",
       "Your connection isn\u2019t private.",
       "Try Again",
       true},
  };
  for (const Row& r : rows) {
    show(r.phase, r.detail);
    const auto raw = TunnelSnapshot::rawValue(r.phase);
    EXPECT_EQ(model->heroTitle(), QString::fromUtf8(r.title)) << raw;
    EXPECT_EQ(model->heroSubtitle(), QString::fromUtf8(r.subtitle)) << raw;
    EXPECT_EQ(model->heroAccessibleName(), "Status: " + QString::fromUtf8(r.title)) << raw;
    EXPECT_EQ(model->primaryTitle(), r.button) << raw;
    EXPECT_EQ(model->primaryProminent(), r.prominent) << raw;
    EXPECT_EQ(model->primaryBrandTint(), r.prominent) << raw;
  }
}

TEST_F(ContentViewModelTest, ConnectedLineNamesTheTransportOnlyWhenReported) {
  // Connected 3754 seconds before the clock's now: 3600 + 2 * 60 + 34, hence "1:02:34".
  show(Phase::connected, {}, 1000 - 3754);
  EXPECT_EQ(model->transportName(), "");
  EXPECT_EQ(model->elapsedText(), "1:02:34");
  // Starting from the current snapshot keeps its phase and time, so the transport is the only
  // difference.
  TunnelSnapshot shot = tunnel->snapshot.get();
  shot.transport = "masqueH3";
  tunnel->snapshot = shot;
  EXPECT_EQ(model->transportName(), "MASQUE over HTTP/3");
}

TEST_F(ContentViewModelTest, DeviceSettingsFailureShowsItsCodeAndTryAgainDismissesFirst) {
  show(Phase::failed, "network_settings_timeout");
  ASSERT_TRUE(model->hasFailure());
  // Two relays share Stockholm: the shown one is named with its number.
  EXPECT_EQ(model->failureTitle(), QString::fromUtf8("Couldn\u2019t Connect to Stockholm 2"));
  EXPECT_EQ(model->failureMessage(), "Something went wrong on this device. Try again.");
  // The code is wrapped in U+2066 and U+2069, the Unicode isolates that keep it left to right
  // inside right-to-left text.
  EXPECT_EQ(model->failureCode(), QString::fromUtf8("\u2066network_settings_timeout\u2069"));
  EXPECT_EQ(model->failureActionTitle(), "Try Again");
  EXPECT_EQ(model->failureActionSymbol(), "arrow.clockwise");

  model->runFailureAction();
  EXPECT_EQ(model->actions().taps(), 1) << "Try Again connects";
  EXPECT_FALSE(model->hasFailure()) << "and the failure it answered is gone";
  EXPECT_FALSE(model->showLocations());
}

TEST_F(ContentViewModelTest, FailureActionsOpenTheirSheets) {
  show(Phase::failed, "device_not_registered", 100);
  EXPECT_EQ(model->failureActionTitle(), "Account");
  model->runFailureAction();
  EXPECT_TRUE(model->showAccount());
  EXPECT_FALSE(model->hasFailure());

  // Another code at a later time makes this a new failure, not the one dismissed at 100. A code
  // the model doesn't know gets the general advice, and its action opens the locations instead of
  // connecting.
  show(Phase::failed, "some_new_code", 200);
  EXPECT_EQ(model->failureMessage(), "Try again, or pick another location.");
  EXPECT_EQ(model->failureCode(), "") << "only device-settings codes are shown";
  model->runFailureAction();
  EXPECT_TRUE(model->showLocations());
  EXPECT_EQ(model->actions().taps(), 0);
}

TEST_F(ContentViewModelTest, DismissedFailureStaysHiddenUntilANewAttemptFails) {
  show(Phase::failed, "timeout", 100);
  model->dismissFailure();
  EXPECT_FALSE(model->hasFailure());
  show(Phase::failed, "timeout", 100);
  EXPECT_FALSE(model->hasFailure()) << "the same failure again";
  // The same code counts again after an attempt in between and with a later time, 200 against 100.
  // Both change together here, so this doesn't tell which of them the model goes by.
  show(Phase::racing, {}, 150);
  show(Phase::failed, "timeout", 200);
  EXPECT_TRUE(model->hasFailure());

  // A controller error comes first, verbatim, and dismissing it only clears it.
  tunnel->lastError = "<b>x</b>";
  // This title names no location, unlike the one for a failed snapshot.
  EXPECT_EQ(model->failureTitle(), QString::fromUtf8("Couldn\u2019t Start VESKAR"));
  EXPECT_EQ(model->failureMessage(), "<b>x</b>");
  EXPECT_EQ(model->failureActionTitle(), "Try Another Location");
  model->dismissFailure();
  EXPECT_FALSE(tunnel->lastError.get().has_value());
  EXPECT_FALSE(model->hasFailure()) << "the failed snapshot was dismissed with it";
}

TEST_F(ContentViewModelTest, NoLocationsCardReplacesTheLocationCardOnlyWhileOff) {
  // No snapshot has been shown yet, and a fresh controller counts as off.
  tunnel->relays = std::vector<std::string>{};
  EXPECT_TRUE(model->showsNoLocations());
  EXPECT_FALSE(model->primaryEnabled());
  show(Phase::racing);
  EXPECT_FALSE(model->showsNoLocations());
  EXPECT_TRUE(model->primaryEnabled()) << "Cancel stays available";
  // The phase is still racing: disconnecting alone is enough to disable the button.
  tunnel->disconnecting = true;
  EXPECT_FALSE(model->primaryEnabled());
}

TEST_F(ContentViewModelTest, LocationCardAndHintFollowFastestLocation) {
  // 30 beats 80, and de-fra-1 has no measurement to compete with. The relay starts as se-sto-2, so
  // ending on se-sto-1 proves that the measurements moved it.
  model->probe().metrics = {{"se-sto-1", RelayMetrics{30}}, {"se-sto-2", RelayMetrics{80}}};
  // Fastest Location follows the measurements while the tunnel is off.
  EXPECT_EQ(tunnel->relayId.get(), "se-sto-1");
  EXPECT_EQ(model->locationTitle(), "Fastest Location");
  EXPECT_TRUE(
      model->locationAccessibleName().startsWith("Location: Fastest, currently Stockholm 1"));
  EXPECT_TRUE(model->locationAccessibleName().endsWith(", 30 milliseconds"));
  EXPECT_EQ(model->primaryHint(), "Connects to the fastest location");

  model->selectRelay("de-fra-1");
  EXPECT_FALSE(model->locationAutomatic());
  EXPECT_EQ(model->locationTitle(), "Frankfurt");
  EXPECT_FALSE(model->locationMeasured());
  EXPECT_EQ(model->primaryHint(), "Connects to Frankfurt");

  // Connected before going back to automatic: with the tunnel off, the 5 ms relay below would be
  // taken at once. The hint is empty because the button now disconnects.
  show(Phase::connected);
  EXPECT_EQ(model->primaryHint(), "");
  model->selectFastest();
  model->probe().metrics = {{"se-sto-2", RelayMetrics{5}}};
  EXPECT_NE(tunnel->relayId.get(), "se-sto-2") << "never moved while connected";
}

TEST_F(ContentViewModelTest, RelayListChangesPruneThePreferences) {
  model->locations().toggleFavorite("se-sto-1");
  model->locations().toggleFavorite("de-fra-1");
  // The empty list comes while both favorites are still there, so losing either would show.
  tunnel->relays = std::vector<std::string>{};
  EXPECT_EQ(model->locations().favorites.get().size(), 2) << "an empty list prunes nothing";
  // Changing the controller's list is enough to prune; nothing is called on the model.
  tunnel->relays = {"de-fra-1"};
  EXPECT_EQ(model->locations().favorites.get(), QStringList{"de-fra-1"});
}

TEST_F(ContentViewModelTest, SyncedNumberCardShowsTheLastDigitsAndNotNowKeepsThemAway) {
  EXPECT_EQ(model->syncedNumberText(), "");
  putText(keychain, SecretItem::accountNumber, "5555666677778888");
  EXPECT_EQ(model->syncedNumberText(),
            "A different account number, ending in 8888, is saved in this computer\u2019s "
            "keyring. VESKAR keeps using the current one until you switch.");
  // The card's text is bound to changed(), so a dismissal without the signal would leave the card
  // on screen.
  int changes = 0;
  QObject::connect(model.get(), &ContentViewModel::changed, [&] { ++changes; });
  model->dismissSyncedNumber();
  EXPECT_GT(changes, 0);
  EXPECT_EQ(model->syncedNumberText(), "");
  // Just the last four digits are kept, not the whole number, so a dismissal can be matched by
  // those digits alone.
  const auto kept = keychain.read(SecretItem::dismissedSyncedNumber);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(std::string(kept->reveal().begin(), kept->reveal().end()), "8888");

  putText(keychain, SecretItem::accountNumber, "5555666677779999");
  EXPECT_TRUE(model->syncedNumberText().contains("9999")) << "other digits come back";
}

TEST_F(ContentViewModelTest, PromptAnswers) {
  // The prompts are raised on the controller and answered through the model. Accepting has to do
  // two things: withdraw the offer and turn the kill switch on.
  tunnel->showsKillSwitchOffer = true;
  model->acceptKillSwitch();
  EXPECT_FALSE(model->showsKillSwitchOffer());
  EXPECT_TRUE(tunnel->killSwitch.get());

  tunnel->showsUpdateNotice = true;
  model->closeUpdateNotice();
  EXPECT_FALSE(model->showsUpdateNotice());
}

TEST_F(ContentViewModelTest, LooksFollowTheSystemLevel) {
  show(Phase::racing);
  // A new model starts at the baseline level, where even racing gets no mesh and no pulse.
  EXPECT_EQ(model->systemMajor(), view_style::baselineSystem);
  EXPECT_FALSE(model->backdropMesh());
  EXPECT_FALSE(model->heroPulse());
  EXPECT_EQ(model->backdropTint(), "BrandGray");

  model->setSystemMajor(15);
  EXPECT_TRUE(model->backdropMesh());
  EXPECT_TRUE(model->backdropAnimated());
  EXPECT_TRUE(model->heroPulse());
  model->setReduceMotion(true);
  EXPECT_FALSE(model->backdropAnimated());
  EXPECT_FALSE(model->heroPulse());

  show(Phase::idle);
  // Motion is allowed again, so the still backdrop comes from the idle phase and not from the
  // setting.
  model->setReduceMotion(false);
  EXPECT_FALSE(model->backdropAnimated()) << "an idle wash stands still";
  EXPECT_EQ(model->heroColor(), "secondaryText");
  show(Phase::failed);
  EXPECT_EQ(model->backdropTint(), "danger");
}

}  // namespace
}  // namespace veskar
