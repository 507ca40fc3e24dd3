// The tray's menu over the real object graph (in-process services): the state, the switch, the
// split-tunnelling line, the location menu and its note, the last error; and its renderings.
#include <QActionGroup>
#include <QDir>
#include <QPainter>

#include <gtest/gtest.h>

#include "app/shell/shell_model.h"
#include "app/shell/testing/app_model_fixture.h"
#include "app/shell/tray_icon.h"
#include "app/ui/ui_setup.h"

namespace veskar {
namespace {

using Phase = TunnelSnapshot::Phase;

// Puts a real shell model and tray icon on top of the fixture's object graph, signed in with a
// stored account number. Tests change the model, call settle(), and then read the menu's items.
class TrayMenuTest : public testing::AppModelFixture {
 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    // The account must exist in the service and its number in the keychain before make() builds
    // the model, so that the start-up finds both.
    accounts.addAccount(testing::kNumber);
    keychain->inner.put(SecretItem::accountNumber, testing::kNumber);
    shell = std::make_unique<ShellModel>(make());
    tray = std::make_unique<TrayIcon>(*shell, [] {});
    testing::settle();
  }
  void TearDown() override {
    // The tray refers to the shell and the shell to the application model, so they go in that
    // order; the base class then destroys the model and drains the main loop.
    tray.reset();
    shell.reset();
    AppModelFixture::TearDown();
  }

  void phase(Phase p, std::optional<std::string> transport = {}) {
    // A fresh snapshot replaces the old one whole, so nothing from an earlier phase carries over,
    // the transport included.
    TunnelSnapshot snapshot;
    snapshot.phase = p;
    snapshot.transport = std::move(transport);
    model->tunnel().snapshot = snapshot;
    testing::settle();
  }

  // The visible items' texts, top to bottom ("-" for a separator, "> " before a submenu).
  QStringList shown() const {
    QStringList out;
    for (QAction* a : tray->menu().actions()) {
      // The tray icon hides items instead of removing them, so the menu's full list also holds
      // those the user does not see.
      if (!a->isVisible()) continue;
      out << (a->isSeparator() ? QStringLiteral("-") : a->menu() ? "> " + a->text() : a->text());
    }
    return out;
  }

  // Finds an item by its exact text, hidden ones included; null when there is none.
  QAction* item(const QString& text) const {
    for (QAction* a : tray->menu().actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  std::unique_ptr<ShellModel> shell;
  std::unique_ptr<TrayIcon> tray;
};

TEST_F(TrayMenuTest, IdleWithoutDirectoryThenWithTheLocationMenu) {
  // The two separators stand next to each other because the items between them (location menu,
  // note, notice, retry and error) are all hidden. The caption is missing too, as it is empty
  // without a chosen relay.
  EXPECT_EQ(shown(),
            (QStringList{"Not Protected", "Connect", "-", "-", "Open VESKAR", "Quit VESKAR"}))
      << "no location menu before the directory arrives; no update item without a feed";
  EXPECT_EQ(item("Quit VESKAR")->shortcut(), QKeySequence(QKeySequence::Quit));

  // The first id has a known country and city, the second neither, so its label falls back to the
  // codes in capitals: "zz-abc-1" reads "ABC, ZZ".
  model->tunnel().relays = std::vector<std::string>{"se-sto-1", "zz-abc-1"};
  model->tunnel().relayId = "se-sto-1";
  testing::settle();
  EXPECT_EQ(shown(), (QStringList{"Not Protected", "Stockholm", "Connect", "-", "> Location", "-",
                                  "Open VESKAR", "Quit VESKAR"}));
  const auto entries = tray->locationMenu().actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text(), RelayInfo("se").flag() + " Stockholm, Sweden");
  EXPECT_EQ(entries[1]->text(), RelayInfo("zz").flag() + " ABC, ZZ")
      << "a country without a name shows its code";
  EXPECT_TRUE(entries[0]->isChecked());

  // Acts like a click: the choice passes through the content model to the tunnel's relayId and
  // comes back to the menu as a check mark.
  entries[1]->trigger();
  testing::settle();
  EXPECT_EQ(model->tunnel().relayId.get(), "zz-abc-1");
  // The actions are fetched again, not taken from the earlier list, because a rebuilt menu would
  // have deleted those.
  EXPECT_TRUE(tray->locationMenu().actions()[1]->isChecked());
  EXPECT_FALSE(tray->locationMenu().actions()[0]->isChecked());
}

// Walks through four phases with one relay chosen, then sets the split-tunnelling status, the
// error and the disconnecting flag on the state the last row left.
TEST_F(TrayMenuTest, StateSwitchNoteSplitLineAndError) {
  model->tunnel().relays = std::vector<std::string>{"se-sto-1"};
  model->tunnel().relayId = "se-sto-1";
  struct Row {
    Phase phase;
    const char* title;
    const char* caption;
    bool on;
  };
  // The caption is the location, except when connected, where it names the transport. These rows
  // give no transport, and the connected one expects "WireGuard".
  const Row rows[] = {
      {Phase::idle, "Not Protected", "Stockholm", false},
      {Phase::racing, "Connecting", "Stockholm", true},
      {Phase::connected, "Protected", "WireGuard", true},
      {Phase::failed, "Connection Failed", "Stockholm", false},
  };
  const QString note = "A new location takes effect the next time you connect.";
  for (const Row& r : rows) {
    phase(r.phase);
    const auto raw = TunnelSnapshot::rawValue(r.phase);
    const QStringList items = shown();
    EXPECT_EQ(items.mid(0, 2), (QStringList{r.title, r.caption})) << raw;
    QAction* vpn = tray->menu().findChild<QAction*>("vpnSwitch");
    EXPECT_EQ(vpn->isChecked(), r.on) << raw;
    EXPECT_EQ(vpn->text(), r.on ? "Disconnect" : "Connect") << raw;
    // The note shows exactly when the switch is on, since only then does a new location have to
    // wait for the next connection.
    EXPECT_EQ(items.contains(note), r.on) << raw;
  }

  model->splitTunnel().status = SplitTunnelController::Status::active;
  // The tags must reach the menu item as literal characters.
  model->tunnel().lastError = std::string("The relay <b>refused</b>");
  // While a disconnect is under way the switch must not take another press.
  model->tunnel().disconnecting = true;
  testing::settle();
  EXPECT_TRUE(shown().contains("Split tunneling is on"));
  EXPECT_TRUE(shown().contains("The relay <b>refused</b>"));
  EXPECT_FALSE(tray->menu().findChild<QAction*>("vpnSwitch")->isEnabled());
  // Only the active status carries this line; waiting for the VPN must take it away.
  model->splitTunnel().status = SplitTunnelController::Status::waitingForVPN;
  testing::settle();
  EXPECT_FALSE(shown().contains("Split tunneling is on"));
}

// The menu (with the location menu beside it when asked) as the desktop draws it.
QImage render(QMenu& menu, QMenu* beside) {
  // The menu is never popped up here, so its style and size have to be settled by hand before it
  // is grabbed.
  menu.ensurePolished();
  menu.adjustSize();
  const QImage main = menu.grab().toImage();
  if (!beside) return main;
  beside->ensurePolished();
  beside->adjustSize();
  const QImage sub = beside->grab().toImage();
  // Wide enough for both pictures with an 8 pixel gap, and as high as the taller one: 200 by 300
  // beside 150 by 120 gives 358 by 300.
  QImage both(main.width() + sub.width() + 8, std::max(main.height(), sub.height()),
              QImage::Format_ARGB32_Premultiplied);
  both.fill(Qt::transparent);
  QPainter painter(&both);
  painter.drawImage(0, 0, main);
  painter.drawImage(main.width() + 8, 0, sub);
  return both;
}

// Follows the notice and its retry item through approval, denial and success; the retry item may
// appear only after the denial.
TEST_F(TrayMenuTest, TunnelServiceNoticeWithItsRetryItem) {
  using State = SystemExtensionActivator::State;
  const QString approval = QString::fromUtf8(SystemExtensionNoticeText::allow);
  const QString denied = QString::fromUtf8(SystemExtensionText::denied);
  const QString retry = QString::fromUtf8(SystemExtensionNoticeText::tryAgain);
  EXPECT_FALSE(shown().contains(approval));
  EXPECT_FALSE(shown().contains(retry));

  // While the password dialog is up there is nothing to retry.
  model->sysext().state = State::of(State::Kind::needsApproval);
  testing::settle();
  EXPECT_TRUE(shown().contains(approval));
  EXPECT_FALSE(shown().contains(retry));

  // The denied state carries its own text, and that text is what the menu shows.
  model->sysext().state = State::denied(SystemExtensionText::denied);
  testing::settle();
  EXPECT_TRUE(shown().contains(denied));
  EXPECT_TRUE(shown().contains(retry));

  // Installed and running says nothing in the menu.
  model->sysext().state = State::of(State::Kind::activated);
  testing::settle();
  EXPECT_FALSE(shown().contains(denied));
  EXPECT_FALSE(shown().contains(retry));
  EXPECT_FALSE(shown().contains(QString::fromUtf8(SystemExtensionNoticeText::installedAndEnabled)));
}

// Saves pictures of the idle and the connected menu for viewing. The test checks only that each
// file is written, not what it looks like.
TEST_F(TrayMenuTest, Renderings) {
  model->tunnel().relays =
      std::vector<std::string>{"se-sto-1", "se-sto-2", "de-fra-1", "us-nyc-1", "jp-tyo-1"};
  model->tunnel().relayId = "de-fra-1";
  testing::settle();
  // QImage::save() does not create folders, so the target must exist first.
  QDir().mkpath(VESKAR_TRAY_SHOTS_DIR);
  const QString dir = QStringLiteral(VESKAR_TRAY_SHOTS_DIR);
  EXPECT_TRUE(render(tray->menu(), &tray->locationMenu()).save(dir + "/tray.idle.png"));
  // Here a transport is given, unlike in the phase table above.
  phase(Phase::connected, "masqueH3");
  model->splitTunnel().status = SplitTunnelController::Status::active;
  testing::settle();
  EXPECT_TRUE(render(tray->menu(), nullptr).save(dir + "/tray.connected.png"));
}

}  // namespace
}  // namespace veskar
