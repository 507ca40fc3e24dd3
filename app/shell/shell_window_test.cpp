// The main window and the tray menu over the real object graph (in-process services): what they
// show for each account and tunnel state, and that outside text stays plain.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>

#include <gtest/gtest.h>

#include "app/onboarding/onboarding_model.h"
#include "app/shell/shell_model.h"
#include "app/shell/testing/app_model_fixture.h"
#include "app/shell/tray_icon.h"
#include "app/ui/theme.h"
#include "app/ui/ui_setup.h"
#include "app/updates/update_engine.h"
#include "shared/tunnel_app_message.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using Phase = TunnelSnapshot::Phase;

// Each test calls open() to build the model, the shell and the QML window, then changes state
// through the model or by emitting signals on items found by name. testing::settle() follows each
// such change, before the window is examined.
class ShellWindowTest : public testing::AppModelFixture {
 protected:
  // The order matters: the QML bindings read the shell, and the shell removes its observers from
  // the tunnel in its destructor, so the engine goes first and the fixture's model last.
  void TearDown() override {
    engine.reset();
    shell.reset();
    AppModelFixture::TearDown();
  }

  QQuickWindow* open(bool signedIn) {
    // Being signed in takes two halves: the account service must know the number and the keychain
    // must hold it. Both are in place before make() builds the model.
    if (signedIn) {
      accounts.addAccount(testing::kNumber);
      keychain->inner.put(SecretItem::accountNumber, testing::kNumber);
    }
    shell = std::make_unique<ShellModel>(make());
    engine = std::make_unique<QQmlApplicationEngine>();
    ui::prepare_engine(*engine);
    engine->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(shell.get())}});
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Veskar/Shell/ShellWindow.qml")));
    // A QML load failure gives null here, and so does a root that is not a window; callers assert
    // on the result before using it.
    if (engine->rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (window) window->show();
    testing::settle();
    return window;
  }

  // The first Text item under `root` showing `text`.
  static QQuickItem* textItem(QObject* root, const QString& text) {
    // The search follows QObject parents and includes hidden items, so a match proves that the
    // text exists, not that it can be seen. The type is checked by class name, which also accepts
    // QML types derived from Text.
    for (auto* item : root->findChildren<QQuickItem*>()) {
      if (item->inherits("QQuickText") && item->property("text").toString() == text) return item;
    }
    return nullptr;
  }

  // The Text items under `root` whose text contains `part`.
  static std::vector<QQuickItem*> textsContaining(QObject* root, const QString& part) {
    std::vector<QQuickItem*> found;
    for (auto* item : root->findChildren<QQuickItem*>()) {
      if (item->inherits("QQuickText") && item->property("text").toString().contains(part))
        found.push_back(item);
    }
    return found;
  }

  // Presses a button of the primer sheet.
  static void pressInPrimer(QObject* sheet, const char* name) {
    // A popup is not an item itself, so its buttons are looked up under its contentItem.
    auto* content = sheet->property("contentItem").value<QQuickItem*>();
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // its own checks.
    ASSERT_NE(content, nullptr);
    auto* button = content->findChild<QObject*>(name);
    ASSERT_NE(button, nullptr) << name;
    // This emits the clicked signal by name and sends no mouse event, so position, visibility and
    // the enabled state play no part.
    QMetaObject::invokeMethod(button, "clicked");
    testing::settle();
  }

  // Presses home's primary button.
  static void pressConnect(QQuickWindow* window) {
    auto* button = window->findChild<QQuickItem*>("primaryButton");
    ASSERT_NE(button, nullptr);
    QMetaObject::invokeMethod(button, "clicked");
    testing::settle();
  }

  // Reads the answer back from the stored defaults, not from the onboarding model, so a true
  // result shows that the choice was saved.
  bool primerAnswered() const {
    return Defaults::in(dir_.path() / "standard", "standard")
        .boolean(OnboardingModel::kPrimerAnsweredKey);
  }

  // The engine is declared after the shell, so plain member destruction would also take the engine
  // first.
  std::unique_ptr<ShellModel> shell;
  std::unique_ptr<QQmlApplicationEngine> engine;
};

TEST_F(ShellWindowTest, WindowIsMainWithItsSizesAndFollowsTheSignIn) {
  QQuickWindow* window = open(false);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->objectName(), "main");
  EXPECT_EQ(window->title(), "VESKAR");
  EXPECT_EQ(window->minimumSize(), QSize(420, 620));
  EXPECT_EQ(window->size(), QSize(440, 700));
  EXPECT_NE(window->findChild<QQuickItem*>("onboardingView"), nullptr);
  // findChild also finds hidden items, so null means the signed-in view has not been created at
  // all, not merely that it is hidden.
  EXPECT_EQ(window->findChild<QQuickItem*>("contentView"), nullptr);

  // The account is added only after the window is open, so the change of view has to come from the
  // live phase signal and not from the state at start.
  accounts.addAccount(testing::kNumber);
  run([&] { return model->account().signIn(testing::kNumber); });
  testing::settle();
  EXPECT_NE(window->findChild<QQuickItem*>("contentView"), nullptr);
  EXPECT_EQ(window->findChild<QQuickItem*>("onboardingView"), nullptr);
}

TEST_F(ShellWindowTest, ANewNumberTitlesTheWindowUntilItIsAcknowledged) {
  QQuickWindow* window = open(false);
  ASSERT_NE(window, nullptr);
  // Creating an account gives a new number to acknowledge, and the title holds "Account Created"
  // until the onboarding model is told so. A busy or phase change alone does not bring the usual
  // title back.
  run([&] { return model->account().createAccount(); });
  testing::settle();
  EXPECT_EQ(window->title(), "Account Created");
  // The shell exposes its models as QObject pointers for QML, so C++ callers cast back to the real
  // type.
  qobject_cast<OnboardingModel*>(shell->onboarding())->acknowledgeNewNumber();
  testing::settle();
  EXPECT_EQ(window->title(), "VESKAR");
}

TEST_F(ShellWindowTest, ComingToTheFrontAsksTheRunningTunnelForTokens) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // toggle() needs a relay to go on: with none it stops at once with an error, as the primer test
  // below relies on. An empty endpoint list is enough here.
  const std::string relays = R"([{"relayId":"se-1","endpoints":[]}])";
  model->tunnel().relaysChanged(Bytes(relays.begin(), relays.end()));
  run([&] { return model->tunnel().toggle(); });
  // The profile's identifier is read after toggle(), which leaves a manager in place, and the
  // status is set on that same profile.
  service.setStatus(model->tunnel().manager()->profile.identifier, ne::Status::connected);
  testing::settle();
  const auto prefetches = [&] {
    // Counts only messages that decode and ask for tokens; other traffic to the tunnel is skipped
    // and cannot upset the count.
    return std::count_if(service.messages.begin(), service.messages.end(), [](const auto& sent) {
      const auto message = TunnelAppMessage::decode(sent.data);
      return message && message->prefetchTokens;
    });
  };
  // Connecting may itself have asked for tokens, so the test compares with this count and not with
  // zero.
  const auto before = prefetches();
  // As Qt reports the application going to the background and coming back (the offscreen
  // platform never leaves the active state by itself).
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  testing::settle();
  clock.advance(0);
  EXPECT_EQ(prefetches(), before);
  // The signal reaches AppActivity through the connection made in ShellModel's constructor. Going
  // inactive must add nothing and coming back must add exactly one request.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  testing::settle();
  clock.advance(0);
  EXPECT_EQ(prefetches(), before + 1);
}

TEST_F(ShellWindowTest, SettingsSheetFollowsTheHomeFlagAndDrivesTheKillSwitch) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // Read through the property system, as the QML does, so the test also covers the property's
  // declaration.
  QObject* home = shell->property("home").value<QObject*>();
  ASSERT_NE(home, nullptr);
  // The sheet has no open call of its own here: home's showSettings flag drives it, and the Done
  // button below must set the flag back to false.
  home->setProperty("showSettings", true);
  testing::settle();
  auto* toggle = window->findChild<QQuickItem*>("killSwitchToggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isVisible());

  // A fresh install asks first; the controller keeps its value until the answer.
  auto* settings = qobject_cast<SettingsModel*>(shell->settings());
  // With the answer outstanding, confirmKillSwitch is true while the tunnel's own value stays
  // false. Only answerKillSwitch(true) passes it on, and the toggle then follows the controller.
  settings->setKillSwitch(true);
  testing::settle();
  EXPECT_TRUE(settings->confirmKillSwitch());
  EXPECT_FALSE(model->tunnel().killSwitch.get());
  settings->answerKillSwitch(true);
  testing::settle();
  EXPECT_TRUE(model->tunnel().killSwitch.get());
  EXPECT_TRUE(toggle->property("checked").toBool());

  auto* done = window->findChild<QQuickItem*>("settingsDoneButton");
  ASSERT_NE(done, nullptr);
  QMetaObject::invokeMethod(done, "clicked");
  testing::settle();
  EXPECT_FALSE(home->property("showSettings").toBool());
}

TEST_F(ShellWindowTest, RelayIdIsShownAsPlainText) {
  // Stored before open(), so the model finds this id when it is built.
  VESKARShared::setRelayId("<b>x</b>");
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // The relay's country code is the id upper-cased; its markup shows as text.
  const auto shown = textsContaining(window, "<B>X</B>");
  ASSERT_FALSE(shown.empty()) << "the relay's name is shown as it is";
  // A QML Text left at its default format would treat the tags as styling and show a bold X, so
  // each item found must be set to plain text.
  for (QQuickItem* item : shown) EXPECT_EQ(item->property("textFormat").toInt(), Qt::PlainText);
}

TEST_F(ShellWindowTest, PhaseDrivesTheWindowAndTheTray) {
  // One row per phase: the tray's status, home's headline, the window's button and the tray's menu
  // item. The wordings differ on purpose in places: racing shows "Cancel" in the window but
  // "Disconnect" in the tray, and failed shows "Try Again" against "Connect".
  struct Row {
    Phase phase;
    const char* label;
    const char* hero;
    const char* action;
    const char* menuToggle;
  };
  const Row rows[] = {
      {Phase::idle, "Not Protected", "Not Protected", "Connect", "Connect"},
      {Phase::racing, "Connecting", "Connecting…", "Cancel", "Disconnect"},
      {Phase::connected, "Protected", "Protected", "Disconnect", "Disconnect"},
      {Phase::reasserting, "Reconnecting", "Reconnecting…", "Disconnect", "Disconnect"},
      {Phase::blocking, "Traffic Paused", "Traffic Paused", "Disconnect", "Disconnect"},
      {Phase::failed, "Connection Failed", "Not Connected", "Try Again", "Connect"},
  };
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  TrayIcon tray(*shell, [] {});
  // The list is taken once, before the loop, so the tray has to update these same actions on each
  // phase; rebuilding the menu would leave this list out of date.
  const auto actions = tray.menu().actions();
  for (const Row& r : rows) {
    TunnelSnapshot snapshot;
    snapshot.phase = r.phase;
    // Assigning the published snapshot notifies the observers directly, so each phase can be shown
    // without running a connection through it.
    model->tunnel().snapshot = snapshot;
    testing::settle();
    const auto raw = TunnelSnapshot::rawValue(r.phase);
    // The headline may contain an ellipsis character, so it is decoded as UTF-8 and must match the
    // whole text.
    EXPECT_NE(textItem(window, QString::fromUtf8(r.hero)), nullptr) << raw;
    EXPECT_NE(textItem(window, r.action), nullptr) << raw;
    EXPECT_EQ(tray.icon().toolTip(), r.label) << raw;
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.front()->text(), r.label) << raw;
    // The toggle is looked for by text, since only the status line has a fixed place, at the top.
    // It must also be enabled: a greyed item with the right words does not count.
    const bool hasToggle = std::any_of(actions.begin(), actions.end(), [&](QAction* a) {
      return a->text() == QString(r.menuToggle) && a->isEnabled();
    });
    EXPECT_TRUE(hasToggle) << raw;
    EXPECT_FALSE(tray.icon().icon().isNull()) << raw;
  }
}

TEST_F(ShellWindowTest, TrayChecksForUpdatesOnlyWithAFeedAndWhileTheUpdaterCan) {
  // The window itself is not used; the call is needed because it creates the shell that the tray
  // reads.
  open(true);
  TrayIcon tray(*shell, [] {});
  auto* item = tray.menu().findChild<QAction*>("checkForUpdates");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), "Check for Updates…");
  EXPECT_FALSE(item->isVisible()) << "no feed: no dead item";
  EXPECT_FALSE(item->isEnabled());

  // An engine that checked a moment ago is idle until tomorrow.
  const Defaults defaults = Defaults::in(dir_.path() / "standard", "standard");
  defaults.set(app::UpdateEngine::lastCheckKey, Value(clock.now().secondsSince1970()));
  // The config is empty and the installer and prompt are null, which is enough because no check
  // runs. It is starting the updater that makes the item appear, and the item that existed before
  // must react without a new tray.
  model->updater().start(std::make_unique<app::UpdateEngine>(app::UpdateEngineConfig{}, defaults,
                                                             clock, nullptr, nullptr));
  EXPECT_TRUE(item->isVisible());
  EXPECT_TRUE(item->isEnabled());
}

TEST_F(ShellWindowTest, PrimerComesBeforeTheFirstConnectAndNotNowOnlyClosesIt) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // The sheet and its content exist before they are opened, so the test can hold on to both and
  // watch their flags change.
  auto* sheet = window->findChild<QObject*>("primerSheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_FALSE(sheet->property("opened").toBool()) << "nothing asks before Connect is pressed";
  auto* primer = window->findChild<QObject*>("vpnPermissionPrimer");
  ASSERT_NE(primer, nullptr);
  EXPECT_FALSE(primer->property("appeared").toBool()) << "its entrance plays as the sheet opens";

  pressConnect(window);
  EXPECT_TRUE(sheet->property("opened").toBool());
  EXPECT_TRUE(primer->property("appeared").toBool());
  EXPECT_EQ(model->tunnel().snapshot.get().phase, Phase::idle) << "the primer comes first";
  pressInPrimer(sheet, "primerNotNowButton");
  EXPECT_FALSE(sheet->property("opened").toBool());
  // "Not Now" is not an answer, so nothing is recorded and the next Connect shows the sheet again.
  EXPECT_FALSE(primerAnswered());
  // With no relays an attempt to connect would leave an error, as it does after Continue in the
  // next test; its absence shows that no attempt was made.
  EXPECT_FALSE(model->tunnel().lastError.get().has_value());

  EXPECT_FALSE(primer->property("appeared").toBool()) << "ready to play again";
  pressConnect(window);
  EXPECT_TRUE(sheet->property("opened").toBool()) << "the next Connect asks again";
  EXPECT_TRUE(primer->property("appeared").toBool());
}

TEST_F(ShellWindowTest, PrimerContinueConnectsAndIsNotShownAgain) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  auto* sheet = window->findChild<QObject*>("primerSheet");
  ASSERT_NE(sheet, nullptr);
  pressConnect(window);
  pressInPrimer(sheet, "primerContinueButton");
  EXPECT_FALSE(sheet->property("opened").toBool());
  EXPECT_TRUE(primerAnswered());
  // The connection goes on, and, with no relays here, stops at once with the tunnel's message.
  EXPECT_TRUE(model->tunnel().lastError.get().has_value());

  // The saved answer lets the second press go straight to the tunnel, so the sheet stays closed.
  pressConnect(window);
  EXPECT_FALSE(sheet->property("opened").toBool());
}

// A visible item named `name` in the visual tree under `root` (list delegates have no QObject
// parent to find them by).
QQuickItem* visibleItem(QQuickItem* root, const QString& name) {
  // Walks the visual children depth first and returns the first match; the root itself is not
  // tested.
  for (QQuickItem* child : root->childItems()) {
    // isVisible() is false for an item inside a hidden parent too, so a match is shown all the way
    // up, unlike one from findChild.
    if (child->objectName() == name && child->isVisible()) return child;
    if (QQuickItem* found = visibleItem(child, name)) return found;
  }
  return nullptr;
}

TEST_F(ShellWindowTest, SettingsRecoveryEmailRowPushesItsScreenInsideTheSheet) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  QObject* home = shell->property("home").value<QObject*>();
  home->setProperty("showSettings", true);
  testing::settle();
  // Found through the visual tree because rows made by a list may have no QObject parent that
  // findChild could follow.
  QQuickItem* row = visibleItem(window->contentItem(), QStringLiteral("recoveryEmailRow"));
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(row, "clicked"));
  testing::settle();
  QQuickItem* screen = visibleItem(window->contentItem(), QStringLiteral("recoveryEmailView"));
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->isVisible());

  // Closing the sheet leaves it at its root for the next time.
  home->setProperty("showSettings", false);
  testing::settle();
  home->setProperty("showSettings", true);
  testing::settle();
  // The lookup skips hidden items, so this holds whether the pushed screen was destroyed or only
  // put away; the kill switch being visible shows that the root page is back.
  EXPECT_EQ(visibleItem(window->contentItem(), QStringLiteral("recoveryEmailView")), nullptr);
  EXPECT_TRUE(window->findChild<QQuickItem*>("killSwitchToggle")->isVisible());
}

TEST_F(ShellWindowTest, UsageCardShowsWhileTheTunnelIsOn) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // The tunnel is idle after open(), so the card must be out of sight before the phase changes;
  // otherwise the later check would prove nothing.
  EXPECT_EQ(visibleItem(window->contentItem(), QStringLiteral("sessionUsageCard")), nullptr);
  TunnelSnapshot snapshot;
  snapshot.phase = Phase::connected;
  model->tunnel().snapshot = snapshot;
  testing::settle();
  EXPECT_NE(visibleItem(window->contentItem(), QStringLiteral("sessionUsageCard")), nullptr);
}

TEST_F(ShellWindowTest, UsageCardPushesTheHistoryAndBackReturnsHome) {
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // findChild is used because the page exists from the start but is hidden, and visibleItem would
  // not return it.
  auto* page = window->findChild<QQuickItem*>("usageHistoryPage");
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->isVisible());

  // Without a session the card is hidden; its link is what is under test.
  auto* card = window->findChild<QQuickItem*>("sessionUsageCard");
  ASSERT_NE(card, nullptr);
  // Emits the card's own signal, which works although the card is hidden, and so tests the
  // navigation without a connected tunnel.
  ASSERT_TRUE(QMetaObject::invokeMethod(card, "openHistory"));
  testing::settle();
  EXPECT_TRUE(page->isVisible());
  EXPECT_NE(visibleItem(page, QStringLiteral("usageEmpty")), nullptr) << "no day has traffic yet";

  QQuickItem* back = visibleItem(page, QStringLiteral("usageBackButton"));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(back, "clicked"));
  testing::settle();
  EXPECT_FALSE(page->isVisible());
}

TEST_F(ShellWindowTest, LocationPickerOpensFromTheHomeViewAndClosesOnAChoice) {
  // The picker is checked right after the choice, so a closing animation would still have it
  // visible at that point.
  ui::Theme::instance()->setAnimations(false);  // the sheet closes at once
  QQuickWindow* window = open(true);
  ASSERT_NE(window, nullptr);
  // Setting the list directly gives the picker two rows without a relay feed.
  model->tunnel().relays = std::vector<std::string>{"se-sto-1", "de-fra-1"};
  QObject* home = shell->property("home").value<QObject*>();
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(shell->signedIn());
  home->setProperty("showLocations", true);
  testing::settle();
  QObject* picker = window->findChild<QObject*>("locationPicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(picker->property("visible").toBool());
  // Each row's name ends in its relay id, so this one stands for "de-fra-1", the second relay in
  // the list.
  QQuickItem* row = visibleItem(window->contentItem(), "locationRow.de-fra-1");
  ASSERT_NE(row, nullptr);
  EXPECT_NE(visibleItem(window->contentItem(), "fastestLocationRow"), nullptr);
  EXPECT_NE(visibleItem(window->contentItem(), "locationSearchField"), nullptr);

  // The choice travels from the row to the picker model and through home's selectLocation. The
  // checks below cover both ends: the sheet closes and resets its flag, while the tunnel takes the
  // relay and automatic choice is turned off.
  QMetaObject::invokeMethod(row, "chosen");
  testing::settle();
  EXPECT_FALSE(picker->property("visible").toBool());
  EXPECT_FALSE(home->property("showLocations").toBool());
  EXPECT_EQ(model->tunnel().relayId.get(), "de-fra-1");
  EXPECT_FALSE(shell->locations().automatic.get());
}

}  // namespace
}  // namespace veskar
