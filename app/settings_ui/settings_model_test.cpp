// The settings screen's models over real controllers and an in-process tunnel service: the kill
// switch's one-time confirmation down to the saved profile, the local-network lock, open at
// login, the split-tunnelling section's adds, rows and texts, and the diagnostics switch.
#include "app/settings_ui/settings_model.h"

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings/diagnostics_rules.h"
#include "app/settings/launch_at_login.h"
#include "app/settings_ui/settings_rules.h"
#include "app/settings_ui/split_section_rules.h"
#include "app/settings_ui/split_tunnel_section_model.h"
#include "app/split/split_tunnel_controller.h"
#include "app/system/system_extension_activator.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/info.h"
#include "platform/sysext/testing/fake_backend.h"
#include "platform/testing/wait.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using Status = SplitTunnelController::Status;

// One relay without endpoints, stored as plain bytes with no terminating null, is all that
// connect() needs to hand over before it toggles the tunnel.
const Bytes kRelays = [] {
  std::string json = R"([{"relayId":"se-1","endpoints":[]}])";
  return Bytes(json.begin(), json.end());
}();

// Real controllers share one fake service and one manual clock, so queued work moves on when a
// test advances the clock, not with real time. Tests act through the model and check the far end:
// the profile stored in the service, the shared flags, or files under dir_.
class SettingsTest : public testing::SharedContainerTest {
 protected:
  // The base class sets up first because the lines after it build their paths from dir_. The model
  // comes last, since its sources are references to the four objects made before it.
  void SetUp() override {
    SharedContainerTest::SetUp();
    tunnel = std::make_unique<TunnelController>(service, clock);
    split = std::make_unique<SplitTunnelController>(Defaults::in(dir_ / "standard", "standard"),
                                                    service, clock);
    // The fake backend's callbacks are posted to the main loop instead of running inside the call
    // that caused them, which is one reason TearDown drains that loop.
    activator = std::make_unique<SystemExtensionActivator>(
        std::make_unique<sysext::testing::FakeBackend>(
            [](std::function<void()> call) { app::post(std::move(call)); }),
        std::nullopt);
    // The autostart folder lies inside the test's own folder, so no real login item is touched. It
    // is not created here; the first successful switch-on has to produce it.
    loginItem = std::make_unique<LaunchAtLogin>(dir_ / "autostart",
                                                std::vector<std::string>{"/opt/veskar/veskar"});
    // The program path names a file that does not exist until a test creates it. The inspector
    // returns a default result, so the diagnostics rows never read a real keychain.
    model = std::make_unique<SettingsModel>(SettingsModel::Sources{
        .tunnel = *tunnel,
        .loginItem = *loginItem,
        .activator = *activator,
        .split = *split,
        .program = QString::fromStdString((dir_ / "bin" / "veskar").string()),
        .inspect = [](SecretItem) { return KeychainStore::Inspection{}; }});
  }
  // The order matters: the model refers to the controllers, so it goes before them. The loop is
  // drained next, while the service, the clock and the activator still exist for calls left in the
  // queue. The info values are cleared because they outlast the fixture and would otherwise show
  // up in the next test.
  void TearDown() override {
    model.reset();
    split.reset();
    tunnel.reset();
    app::drainMainLoop();
    info::set_values({});
    SharedContainerTest::TearDown();
  }

  // A connected tunnel with its profile saved.
  std::string connect() {
    // The relay list goes in before the toggle. Advancing by 0 lets the spawned coroutine run
    // until manager() holds a profile, which the next line dereferences. The fake does not connect
    // by itself here, so the status is set by hand, and the last advance lets the controller take
    // it in.
    tunnel->relaysChanged(kRelays);
    app::spawn([this](app::CancelToken) -> QCoro::Task<> { co_await tunnel->toggle(); });
    clock.advance(0);
    const std::string id = tunnel->manager()->profile.identifier;
    service.setStatus(id, ne::Status::connected);
    clock.advance(1);
    return id;
  }

  // The model exposes the section as a plain QObject for the screen, so tests cast it back to call
  // its methods. The result is dereferenced unchecked, which relies on splitTunnel() returning
  // this exact type.
  SplitTunnelSectionModel& section() {
    return *qobject_cast<SplitTunnelSectionModel*>(model->splitTunnel());
  }

  // Adds through the section and waits for the checks' thread to hand back.
  void add(const QStringList& paths) {
    section().addPaths(paths);
    // The checks run on a real thread that the manual clock cannot hurry, so each round delivers
    // what was posted back and then sleeps 2 ms if the add is still going. With 1000 rounds the
    // wait lasts at least about two seconds before it gives up.
    for (int i = 0; i < 1000 && section().adding(); ++i) {
      clock.advance(0);
      if (section().adding()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failed ASSERT returns from this helper only, so the calling test still runs its next
    // lines.
    ASSERT_FALSE(section().adding());
  }

  // Declaration order carries a dependency: the service takes the clock in its initializer, so the
  // clock must be declared first, and it is also destroyed last.
  app::ManualAppClock clock;
  testing::FakeTunnelService service{clock};
  std::unique_ptr<TunnelController> tunnel;
  std::unique_ptr<SplitTunnelController> split;
  std::unique_ptr<SystemExtensionActivator> activator;
  std::unique_ptr<LaunchAtLogin> loginItem;
  std::unique_ptr<SettingsModel> model;
};

TEST_F(SettingsTest, FirstKillSwitchAsksAndTurnOnKeepsAllTrafficInTheTunnel) {
  const std::string id = connect();
  ASSERT_FALSE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  // The offer is raised by hand so that the test can see the answer take it down. The number of
  // saves is noted before the press, to show that asking alone writes no profile.
  tunnel->showsKillSwitchOffer = true;
  const auto saves = service.saves.size();

  // Neither flag is set in a fresh container, so this press only raises the alert: the switch
  // still reads off and the save count stays the same.
  model->setKillSwitch(true);
  clock.advance(1);
  EXPECT_TRUE(model->confirmKillSwitch());
  EXPECT_FALSE(model->killSwitch());
  EXPECT_EQ(service.saves.size(), saves);

  // Accepting has to reach every layer: the alert closes, the offer is recorded and withdrawn, and
  // the stored profile now sends all networks through the tunnel.
  model->answerKillSwitch(true);
  clock.advance(1);
  EXPECT_FALSE(model->confirmKillSwitch());
  EXPECT_TRUE(model->killSwitch());
  EXPECT_TRUE(VESKARShared::killSwitchOffered());
  EXPECT_FALSE(tunnel->showsKillSwitchOffer.get());
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);

  // Off never asks, and on again goes through at once.
  model->setKillSwitch(false);
  clock.advance(1);
  EXPECT_FALSE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  // The offer is on record by now, so the rule gives true && !true, which is false, and the press
  // goes straight to the profile.
  model->setKillSwitch(true);
  clock.advance(1);
  EXPECT_FALSE(model->confirmKillSwitch());
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
}

TEST_F(SettingsTest, NotNowLeavesTheKillSwitchOffAndAsksNoMore) {
  connect();
  tunnel->showsKillSwitchOffer = true;
  model->setKillSwitch(true);
  model->answerKillSwitch(false);
  clock.advance(1);
  EXPECT_FALSE(model->confirmKillSwitch());
  EXPECT_FALSE(model->killSwitch());
  // Declining records that the offer was made but not that a value was chosen, and it leaves the
  // controller's own offer showing. The recorded offer alone is enough to stop the next alert.
  EXPECT_TRUE(VESKARShared::killSwitchOffered());
  EXPECT_FALSE(VESKARShared::killSwitchChosen());
  EXPECT_TRUE(tunnel->showsKillSwitchOffer.get());

  // The clock is not advanced after this press, so the model has to report the new value at once,
  // without waiting for the profile to be saved.
  model->setKillSwitch(true);
  EXPECT_FALSE(model->confirmKillSwitch());
  EXPECT_TRUE(model->killSwitch());
}

TEST_F(SettingsTest, WhenTheKillSwitchAsks) {
  struct Case {
    const char* name;
    bool offered, chosen, value, asks;
  };
  // Only the first row asks. The last two rows set one flag each, to show that either is enough to
  // suppress the question.
  const Case cases[] = {
      {"fresh install, on", false, false, true, true},
      {"fresh install, off", false, false, false, false},
      {"offered", true, false, true, false},
      {"chosen", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings_rules::killSwitchNeedsConfirmation(c.value, c.offered, c.chosen), c.asks);
  }
  // The model reads the shared flags as they are at the press.
  VESKARShared::setKillSwitchChosen(true);
  // The flag was set after the model was built, so a model that had copied it at construction
  // would wrongly ask here.
  model->setKillSwitch(true);
  EXPECT_FALSE(model->confirmKillSwitch());
  EXPECT_TRUE(model->killSwitch());
  // A new presentation starts without a pending confirmation.
  VESKARShared::setKillSwitchChosen(false);
  tunnel->killSwitch = false;
  // Both flags must be unset at the moment of the next press for it to ask, so this one is cleared
  // again after the write to the kill switch.
  VESKARShared::setKillSwitchChosen(false);
  model->setKillSwitch(true);
  ASSERT_TRUE(model->confirmKillSwitch());
  model->appear();
  EXPECT_FALSE(model->confirmKillSwitch());
}

TEST_F(SettingsTest, LocalNetworkIsLockedWhileTheKillSwitchIsOff) {
  tunnel->excludeLocalNetworks = false;
  // The kill switch is off, so this write is dropped and the value stays false. The same call
  // succeeds below once the switch is on.
  model->setExcludeLocalNetworks(true);
  EXPECT_FALSE(model->excludeLocalNetworks());
  VESKARShared::setKillSwitchChosen(true);
  // The chosen flag set just before lets this press through without an alert; otherwise the switch
  // would stay off and the lock would still hold.
  model->setKillSwitch(true);
  model->setExcludeLocalNetworks(true);
  EXPECT_TRUE(model->excludeLocalNetworks());
  EXPECT_TRUE(VESKARShared::excludeLocalNetworks());
}

TEST_F(SettingsTest, VersionText) {
  struct Case {
    const char* name;
    std::optional<std::string> shortVersion, build;
    std::string text;
  };
  // The expected texts contain the invisible isolate characters, so a comparison fails if either
  // is lost. A missing build keeps its brackets: 1.4 alone gives "1.4 (–)" between the isolates.
  const Case cases[] = {
      {"both", "1.4", "212", "\u20661.4 (212)\u2069"},
      {"no build", "1.4", std::nullopt, "\u20661.4 (\u2013)\u2069"},
      {"neither", std::nullopt, std::nullopt, "\u2066\u2013 (\u2013)\u2069"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings_rules::versionText(c.shortVersion, c.build), c.text);
  }
  // The build is given as the number 7, not as a string, and counts as missing, so the text is
  // "2.0 (–)" and not "2.0 (7)".
  info::set_values({{"CFBundleShortVersionString", Value("2.0")}, {"CFBundleVersion", Value(7)}});
  EXPECT_EQ(model->versionText(), QString::fromUtf8("\u20662.0 (\u2013)\u2069"));
}

TEST_F(SettingsTest, OpenAtLoginFollowsWhatTookEffect) {
  EXPECT_FALSE(model->launchAtLogin());
  model->setLaunchAtLogin(true);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "autostart" / kAutostartFileName));
  EXPECT_TRUE(model->loginItemError().isEmpty());

  // A change made outside shows when the screen is presented again.
  std::filesystem::remove(dir_ / "autostart" / kAutostartFileName);
  // The file is already gone, yet the model still reports true because it holds the last status it
  // read; appear() is what reads it again.
  EXPECT_TRUE(model->launchAtLogin());
  model->appear();
  EXPECT_FALSE(model->launchAtLogin());

  // A folder that cannot be written: the switch stays off and says why, until a change works.
  std::filesystem::remove_all(dir_ / "autostart");
  // A regular file now stands where the folder should be, so the autostart entry cannot be created
  // inside it. Removing that file lets the next attempt succeed, which also clears the error.
  std::ofstream(dir_ / "autostart") << "not a folder";
  model->setLaunchAtLogin(true);
  EXPECT_FALSE(model->launchAtLogin());
  EXPECT_FALSE(model->loginItemError().isEmpty());
  std::filesystem::remove(dir_ / "autostart");
  model->setLaunchAtLogin(true);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_TRUE(model->loginItemError().isEmpty());
}

TEST_F(SettingsTest, AddingAppsCountsRefusalsButNeverTheAppItself) {
  // Accepts paths under "ok/", refuses the rest.
  split->checkBundle = [](const std::string& path) -> std::optional<SplitTunnelApp> {
    if (path.find("/ok/") == std::string::npos) return std::nullopt;
    return SplitTunnelApp{std::filesystem::path(path).filename().string(), "pkg", path};
  };
  const std::string self = (dir_ / "bin" / "veskar").string();
  std::filesystem::create_directories(dir_ / "bin");
  // An empty file is enough: resolving a path needs the file to exist, not to run. Without it the
  // link below could not be resolved to the same program.
  std::ofstream(self) << "";
  std::filesystem::create_symlink(self, dir_ / "veskar-link");
  std::ofstream(dir_ / "veskar.desktop")
      << "[Desktop Entry]\nType=Application\nExec=" << self << " %u\n";
  const QString ok = QString::fromStdString((dir_ / "ok").string());

  struct Step {
    const char* name;
    QStringList picked;
    int refused;
    int listed;
  };
  // The steps share one list, so their order matters: "listed" is the running total, while
  // "refused" counts the latest add alone. The third step refuses 2 and leaves the total at 1.
  // None of the application's own three forms is under "ok/", so the checker would refuse them; a
  // count of 0 shows they are dropped before it is asked.
  const Step steps[] = {
      {"signed and unsigned", {ok + "/a", QStringLiteral("/tmp/unsigned")}, 1, 1},
      {"only listed ones clear the note", {ok + "/a"}, 0, 1},
      {"only unsigned", {QStringLiteral("/tmp/x"), QStringLiteral("/tmp/y")}, 2, 1},
      {"the app itself, as program, link or desktop entry",
       {QString::fromStdString(self), QString::fromStdString((dir_ / "veskar-link").string()),
        QString::fromStdString((dir_ / "veskar.desktop").string())},
       0,
       1},
      {"another one", {ok + "/b"}, 0, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    add(step.picked);
    EXPECT_EQ(section().refused(), step.refused);
    EXPECT_EQ(section().apps().size(), step.listed);
  }
  section().remove(ok + "/a");
  // The size is asserted first because front() on an empty list is undefined.
  ASSERT_EQ(section().apps().size(), 1);
  const QVariantMap row = section().apps().front().toMap();
  EXPECT_EQ(row.value("name").toString(), QStringLiteral("b"));
  EXPECT_FALSE(row.value("found").toBool());  // no such file: flagged, kept until removed
}

TEST_F(SettingsTest, ReopenedSettingsShowNoNoteOfAnEarlierAdd) {
  split->checkBundle = [](const std::string&) -> std::optional<SplitTunnelApp> {
    return std::nullopt;
  };
  add({QStringLiteral("/tmp/unsigned")});
  EXPECT_EQ(section().refused(), 1);
  // The refusal count belongs to the section, so this shows that presenting the screen resets the
  // section's model along with the settings model's own state.
  model->appear();
  EXPECT_EQ(section().refused(), 0);
}

// Rows read the program's file and its desktop entry; a file that goes shows at once.
TEST_F(SettingsTest, AppRowsShowTheDesktopEntryAndAFileThatGoes) {
  const auto bin = dir_ / "bin";
  const auto applications = dir_ / "data" / "applications";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(applications);
  for (const char* name : {"editor", "tool", "viewer"}) std::ofstream(bin / name) << "";
  std::ofstream(applications / "org.example.Editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Example Editor\nName[de]=Beispiel-Editor\n"
      << "Icon=org.example.Editor\nExec=" << (bin / "editor").string() << " %F\n";
  // An entry of the same id that now runs another program names nothing here.
  std::ofstream(applications / "org.example.Viewer.desktop")
      << "[Desktop Entry]\nName=Viewer\nIcon=viewer\nExec=/usr/bin/true\n";
  const auto listed = [&](const char* id, const char* file) {
    // The listed path is canonical, so it stays the same even if the test folder is reached
    // through a link.
    return SplitTunnelApp{id, "pkg", std::filesystem::canonical(bin / file).string()};
  };
  section().setDataDirs({dir_ / "data"});
  split->setApps({listed("org.example.Editor", "editor"), listed("tool", "tool"),
                  listed("org.example.Viewer", "viewer")});

  // The list is fetched anew at each call; a row kept from earlier would never show the file going
  // or coming back.
  const auto row = [&](int i) { return section().apps().at(i).toMap(); };
  struct Expected {
    const char* name;
    const char* icon;
  };
  // The first row takes the plain Name, not the German one. The other two have no entry that runs
  // their program, so they fall back to the file name, "viewer" and not "Viewer", with an empty
  // icon.
  const Expected expected[] = {
      {"Example Editor", "image://appicon/org.example.Editor"}, {"tool", ""}, {"viewer", ""}};
  ASSERT_EQ(section().apps().size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(row(i).value("name").toString(), expected[i].name) << i;
    EXPECT_EQ(row(i).value("icon").toString(), expected[i].icon) << i;
    EXPECT_TRUE(row(i).value("found").toBool()) << i;
  }

  int changes = 0;
  QObject::connect(&section(), &SplitTunnelSectionModel::changed, [&] { ++changes; });
  std::filesystem::remove(bin / "tool");
  // The file change reaches the model through the event loop, so the condition has to process
  // events itself while it waits. The counter then shows that changed() was emitted, which is what
  // makes the screen read the rows again.
  EXPECT_TRUE(testing::wait_for([&] {
    QCoreApplication::processEvents();
    return !row(1).value("found").toBool();
  })) << "flagged without any other change";
  EXPECT_GT(changes, 0);
  // The file returns under the same path after being deleted, so noticing it requires the model to
  // keep following a path that has no file.
  std::ofstream(bin / "tool") << "";
  EXPECT_TRUE(testing::wait_for([&] {
    QCoreApplication::processEvents();
    return row(1).value("found").toBool();
  })) << "back again";
}

TEST_F(SettingsTest, SplitSectionTexts) {
  EXPECT_EQ(split_section::footer(false, SplitTunnelMode::onlySelected), "");
  EXPECT_EQ(split_section::footer(true, SplitTunnelMode::onlySelected),
            "Only selected apps use the VPN. Everything else goes online without it and shows "
            "your own IP address.");
  EXPECT_EQ(split_section::emptyListHint(SplitTunnelMode::exceptSelected),
            "Add the apps that should go online without the VPN.");
  struct Case {
    Status status;
    std::optional<split_section::StatusLine> line;
  };
  const Case cases[] = {
      {Status::off, std::nullopt},
      {Status::waitingForVPN, {{"Takes effect when you connect.", "clock", "secondary"}}},
      {Status::active, {{"Active", "checkmark.circle.fill", "green"}}},
      {Status::blockedByKillSwitch,
       {{"Paused while Kill Switch is on. Turn off Kill Switch to use split tunneling.",
         "pause.circle.fill", "orange"}}},
      {Status::failed,
       {{"The split tunneling proxy couldn\u2019t start. Turn it off and on again to retry.",
         "exclamationmark.triangle.fill", "red"}}},
  };
  // The whole line is compared, text, symbol and tone together, and the status number is printed
  // to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(split_section::statusLine(c.status), c.line) << static_cast<int>(c.status);
  }
  // The model follows the controller.
  section().setEnabled(true);
  section().setMode(QStringLiteral("onlySelected"));
  EXPECT_TRUE(split->enabled.get());
  EXPECT_EQ(split->mode.get(), SplitTunnelMode::onlySelected);
  EXPECT_EQ(section().hint(), QStringLiteral("Add the apps that should use the VPN."));
  // The status is written straight to the controller, and the section must show its tone without a
  // clock advance.
  split->status = Status::blockedByKillSwitch;
  EXPECT_EQ(section().statusTone(), QStringLiteral("orange"));
}

TEST_F(SettingsTest, DiagnosticsOnlyInTestBuildsAndTheSwitchIsWrittenThrough) {
  EXPECT_FALSE(model->diagnosticsAvailable());
  EXPECT_EQ(model->diagnostics(), nullptr);

  // The same model answered false and null a moment ago. Neither answer may be kept, because the
  // section has to appear once these values are in place.
  info::set_values({{diagnostics::kFlagKey, Value("yes")},
                    {diagnostics::kReceiptKey, Value("/opt/veskar/sandboxReceipt")}});
  EXPECT_TRUE(model->diagnosticsAvailable());
  auto* section = qobject_cast<DiagnosticsModel*>(model->diagnostics());
  ASSERT_NE(section, nullptr);
  EXPECT_FALSE(section->withoutHTTP3());
  section->setWithoutHTTP3(true);
  EXPECT_TRUE(VESKARShared::withoutHTTP3());
  section->reload();
  // The size is asserted before the first row is read. "none" is what the fixture's default
  // inspection result turns into.
  ASSERT_EQ(section->keys().size(), 3);
  EXPECT_EQ(section->keys()[0].toMap().value("label").toString(), QStringLiteral("wg-device"));
  EXPECT_EQ(section->keys()[0].toMap().value("value").toString(), QStringLiteral("none"));

  // A build without the section clears the switch when the tunnel controller starts.
  info::set_values({{diagnostics::kFlagKey, Value("yes")},
                    {diagnostics::kReceiptKey, Value("/opt/veskar/receipt")}});
  // The flag is still set and only the receipt's file name differs, so the flag alone does not
  // keep the section. A second controller over the same service stands in for a relaunch, and its
  // constructor is what clears the shared switch.
  TunnelController relaunched(service, clock);
  EXPECT_FALSE(VESKARShared::withoutHTTP3());
}

}  // namespace
}  // namespace veskar
