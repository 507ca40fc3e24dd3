// veskar-walkthrough (never installed): the application's own window and tray, driven as a person
// would on a fresh machine - create an account, pass the primer, pick a location, connect, turn
// the kill switch on in settings, look at the usage card, disconnect from the tray menu - with a
// screenshot per step. With --checkpoints it stops at "connected" (and "disconnected") until the
// caller has checked the tunnel: it writes <name>.ready there, with a line saying whether the kill
// switch is on, and goes on once <name>.done appears.
//
// With a lab update feed (--update-feed, --update-keys, --update-ca; needs --checkpoints) it ends
// in settings: the person checks for updates and is told VESKAR is up to date; at the checkpoint
// "release" the caller publishes a newer release, the person checks again and installs it. The
// install request the application would hand the privileged step through pkexec is written to
// <checkpoints>/install-request at the checkpoint "install"; the caller runs the step as root on
// it and answers in install.done with the step's exit status on the first line and its message
// on the second (the demo gives the step a package-manager stand-in: it installs nothing).
//
//   veskar-walkthrough --shots DIR [--location ID] [--checkpoints DIR]
//                      [--update-feed URL --update-keys ID=KEY,... --update-ca FILE]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "app/shell/shell_program.h"
#include "app/shell/window_modules.h"
#include "app/updates/https_url.h"
#include "app/walkthrough/window_driver.h"

namespace veskar::walkthrough {
namespace {

using namespace std::chrono_literals;
using Phase = TunnelSnapshot::Phase;

// Hands install requests to the caller at the checkpoint "install" (see the top of the file)
// and reads the step's answer back; at most five minutes.
struct InstallThroughCaller {
  QDir checkpoints;
  int requests = 0;

  QCoro::Task<app::StepRun> launch(int requestFd) {
    QFile request(checkpoints.filePath(QStringLiteral("install-request")));
    QFile source(QStringLiteral("/proc/self/fd/") + QString::number(requestFd));
    const QString ready = checkpoints.filePath(QStringLiteral("install.ready"));
    const QString done = checkpoints.filePath(QStringLiteral("install.done"));
    QFile::remove(done);
    if (!source.open(QIODevice::ReadOnly) || !request.open(QIODevice::WriteOnly) ||
        request.write(source.readAll()) < 0 || !request.flush()) {
      co_return app::StepRun{-1, "cannot hand the request to the caller"};
    }
    request.close();
    QFile(ready).open(QIODevice::WriteOnly);
    ++requests;
    for (int waited = 0; !QFile::exists(done) && waited < 3000; ++waited) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    QFile answer(done);
    if (!answer.open(QIODevice::ReadOnly)) co_return app::StepRun{-1, "nobody ran the step"};
    const QList<QByteArray> lines = answer.readAll().split('\n');
    bool number = false;
    const int status = lines.value(0).trimmed().toInt(&number);
    co_return app::StepRun{number ? status : -1, lines.value(1).trimmed().toStdString()};
  }
};

class Walk {
 public:
  // `updates` is null without a lab feed.
  Walk(ShellProgram& program, WindowDriver& driver, QString location, QString checkpoints,
       const InstallThroughCaller* updates)
      : program_(program),
        driver_(driver),
        location_(std::move(location)),
        checkpoints_(std::move(checkpoints)),
        updates_(updates) {}

  bool run() {
    return onboarding() && pickLocation() && connect() && killSwitch() && usage() &&
           disconnectFromTray() && installUpdate();
  }

 private:
  bool onboarding() {
    QQuickItem* create = driver_.waitForItem(QStringLiteral("createAccountButton"), 30s, true);
    if (!create) return fail("the onboarding shows no Create Account button");
    shot("welcome", "the onboarding, signed out");
    driver_.click(create);

    // The new account's page, then the primer, then home; each may be left out.
    const QStringList next = {QStringLiteral("continueButton"),
                              QStringLiteral("primerContinueButton"),
                              QStringLiteral("primaryButton")};
    if (!WindowDriver::waitUntil([&] { return anyShown(next) || newNumberWaits(); }, 60s)) {
      return fail("no new account: the onboarding did not go on");
    }
    if (!anyShown(next) && newNumberWaits()) {
      // A build whose onboarding has no page for the new number yet: acknowledge it as that
      // page's button would.
      pending("read the new account's number on its page");
      QMetaObject::invokeMethod(onboardingModel(), "acknowledgeNewNumber");
      if (!WindowDriver::waitUntil([&] { return anyShown(next); }, 30s)) {
        return fail("the onboarding did not go on after the new number");
      }
    }
    if (driver_.waitForItem(QStringLiteral("continueButton"), 0ms)) {
      WindowDriver::settle(600ms);
      shot("account-created", "the new account's number");
      // Continue waits until the person says the number is saved.
      if (QQuickItem* saved = driver_.waitForItem(QStringLiteral("savedCheckbox"), 0ms, true)) {
        driver_.click(saved);
      }
      QQuickItem* go = driver_.waitForItem(QStringLiteral("continueButton"), 10s, true);
      if (!go) return fail("the new account's page does not let the person go on");
      driver_.click(go);
      if (!WindowDriver::waitUntil([&] { return anyShown(next.mid(1)); }, 30s)) {
        return fail("the new account's page did not go on");
      }
    }
    passPrimer();
    if (!driver_.waitForItem(QStringLiteral("primaryButton"), 30s)) {
      return fail("the home window did not show after onboarding");
    }
    WindowDriver::settle(1500ms);
    shot("home", "home, signed in, not connected");
    return true;
  }

  bool pickLocation() {
    if (placeholderHome()) return pending("pick a location in the picker");
    QQuickItem* card = driver_.waitForItem(QStringLiteral("locationCard"), 15s, true);
    if (!card) return fail("home shows no location card");
    driver_.click(card);
    // The picker is a sheet: its list shows while it is open.
    const QString list = QStringLiteral("locationList");
    if (!driver_.waitForItem(list, 10s)) {
      return fail("the location card opened no picker");
    }
    // A country of one city shows as the country's row.
    const QString rowName = QStringLiteral("locationRow.") + location_;
    const QString countryRow = QStringLiteral("countryRow.") + location_.section(u'-', 0, 0);
    QQuickItem* row = nullptr;
    WindowDriver::waitUntil(
        [&] {
          row = WindowDriver::find(rowName);
          if (!row) row = WindowDriver::find(countryRow);
          return row != nullptr;
        },
        30s);
    if (!row) return fail("the picker shows no row " + rowName + " or " + countryRow);
    // The latency probe measures each relay once the picker is open.
    WindowDriver::settle(2500ms);
    shot("picker", "the location picker with its latency badges");
    // Look the row up again after the pass rather than keep a pointer across it.
    row = WindowDriver::find(rowName);
    if (!row) row = WindowDriver::find(countryRow);
    if (!row) return fail("the picker's row went away");
    driver_.click(row);
    if (!WindowDriver::waitUntil([&] { return !WindowDriver::find(list); }, 10s)) {
      return fail("the picker stayed open after a location was picked");
    }
    return true;
  }

  bool connect() {
    QQuickItem* primary = driver_.waitForItem(QStringLiteral("primaryButton"), 10s, true);
    if (!primary) return fail("home's primary button is not there to connect");
    driver_.click(primary);
    // The primer may come before the first connection instead.
    const QString primer = QStringLiteral("primerContinueButton");
    if (!WindowDriver::waitUntil(
            [&] {
              return program_.shell().phase() == Phase::connected || WindowDriver::find(primer);
            },
            60s)) {
      return fail("the tunnel did not connect");
    }
    if (passPrimer() && !waitForPhase(Phase::connected, 60s)) {
      return fail("the tunnel did not connect after the primer");
    }
    WindowDriver::settle(1000ms);
    shot("connected", "home, connected to the picked location");
    return true;
  }

  bool killSwitch() {
    // After the first connection home may offer the kill switch itself.
    if (QQuickItem* turnOn = driver_.waitForItem(QStringLiteral("alertButton0"), 3s, true)) {
      shot("kill-switch-prompt", "home offers the kill switch");
      driver_.click(turnOn);
      WindowDriver::settle(800ms);
    }
    QQuickItem* open = driver_.waitForItem(QStringLiteral("settingsButton"), 10s, true);
    if (!open) return fail("home shows no settings button");
    driver_.click(open);
    QQuickItem* toggle = driver_.waitForItem(QStringLiteral("killSwitchToggle"), 15s, true);
    if (!toggle) return fail("settings show no kill switch");
    WindowDriver::settle(600ms);
    shot("settings", "the settings screen");
    auto on = [&] { return toggle->property("checked").toBool(); };
    if (!on()) driver_.click(toggle);
    // The first time, the kill switch asks to be confirmed.
    const QString confirm = QStringLiteral("alertButton0");
    if (!WindowDriver::waitUntil([&] { return on() || WindowDriver::find(confirm); }, 10s)) {
      return fail("the kill switch neither turned on nor asked to be confirmed");
    }
    if (QQuickItem* turnOn = driver_.waitForItem(confirm, 0ms, true); turnOn && !on()) {
      WindowDriver::settle(400ms);
      shot("kill-switch-alert", "the kill switch's confirmation");
      driver_.click(turnOn);
    }
    if (!WindowDriver::waitUntil(on, 10s)) return fail("the kill switch did not turn on");
    WindowDriver::settle(600ms);
    shot("kill-switch-on", "settings with the kill switch on");
    if (QQuickItem* done = driver_.waitForItem(QStringLiteral("settingsDoneButton"), 5s, true)) {
      driver_.click(done);
    }
    if (!WindowDriver::waitUntil(
            [] { return !WindowDriver::find(QStringLiteral("killSwitchToggle")); }, 10s)) {
      return fail("settings stayed open");
    }
    // The service applies the kill switch, reconnecting where it must.
    if (!waitForPhase(Phase::connected, 60s)) return fail("the tunnel did not stay connected");
    return checkpoint(QStringLiteral("connected"), "kill switch on");
  }

  bool usage() {
    if (!driver_.waitForItem(QStringLiteral("sessionUsageCard"), 10s)) {
      return fail("home shows no usage card while connected");
    }
    WindowDriver::settle(2000ms);
    shot("usage", "home with the session's usage card");
    return true;
  }

  bool disconnectFromTray() {
    TrayIcon* tray = program_.tray();
    if (!tray) return fail("the desktop has no tray");
    tray->menu().popup(tray->icon().geometry().bottomLeft());
    if (!WindowDriver::waitUntil([&] { return tray->menu().isVisible(); }, 5s)) {
      return fail("the tray's menu did not open");
    }
    WindowDriver::settle(500ms);
    shotScreen("tray-menu", "the tray's menu over the desktop");
    if (!driver_.clickMenuItem(tray->menu(), QStringLiteral("vpnSwitch"))) {
      return fail("the tray's menu has no enabled Disconnect item");
    }
    if (!waitForPhase(Phase::idle, 30s)) return fail("the tunnel did not disconnect");
    WindowDriver::settle(800ms);
    shot("disconnected", "home after disconnecting from the tray");
    return checkpoint(QStringLiteral("disconnected"));
  }

  bool installUpdate() {
    if (!updates_) return pending("check for updates (no lab feed given)");
    QQuickItem* open = driver_.waitForItem(QStringLiteral("settingsButton"), 10s, true);
    if (!open) return fail("home shows no settings button");
    driver_.click(open);
    QQuickItem* check = driver_.waitForItem(QStringLiteral("checkForUpdatesButton"), 15s, true);
    if (!check) return fail("settings show no Check for Updates button");
    if (QQuickItem* section = WindowDriver::find(QStringLiteral("updatesSection"))) {
      WindowDriver::reveal(section);
    }
    WindowDriver::settle(600ms);
    shot("updates", "settings' updates section");

    // Nothing newer yet: the check answers so.
    driver_.click(check);
    if (!answered("up-to-date", "the check's answer: up to date")) return false;

    if (!checkpoint(QStringLiteral("release"))) return false;
    check = driver_.waitForItem(QStringLiteral("checkForUpdatesButton"), 15s, true);
    if (!check) return fail("the Check for Updates button stayed disabled");
    driver_.click(check);
    QMessageBox* box = nullptr;
    if (!WindowDriver::waitUntil([&] { return (box = WindowDriver::messageBox()) != nullptr; },
                                 60s)) {
      return fail("Check for Updates offered no release");
    }
    WindowDriver::settle(400ms);
    shotScreen("update-available", "the newer release, offered before it is downloaded");
    if (!WindowDriver::clickButton(*box, QMessageBox::AcceptRole)) {
      return fail("the offer has no Install button");
    }
    // Downloaded and verified here, then handed to the install step, which verifies again.
    if (!answered("update-installed", "the install step's answer: installed")) return false;
    if (updates_->requests != 1) return fail("the install step was not asked exactly once");
    if (QQuickItem* done = driver_.waitForItem(QStringLiteral("settingsDoneButton"), 5s, true)) {
      driver_.click(done);
    }
    return true;
  }

  // Waits for the updater's answer box, takes a screenshot and closes it.
  bool answered(const char* shotName, const char* what) {
    QMessageBox* box = nullptr;
    if (!WindowDriver::waitUntil(
            [&] {
              box = WindowDriver::messageBox();
              return box && box->objectName() == QLatin1String("updateAnswer");
            },
            120s)) {
      return fail(QStringLiteral("no answer: ") + QString::fromLatin1(what));
    }
    WindowDriver::settle(400ms);
    shotScreen(shotName, what);
    std::printf("%-28s %s\n", "", qPrintable(box->text()));
    std::fflush(stdout);
    if (!WindowDriver::clickButton(*box, QMessageBox::AcceptRole)) {
      return fail("the answer has no OK button");
    }
    return WindowDriver::waitUntil([] { return WindowDriver::messageBox() == nullptr; }, 10s) ||
           fail("the answer stayed open");
  }

  // Steps on screens a build lacks (the stand-in home, a home without the picker or the usage
  // card) are named and left out.
  static bool placeholderHome() {
    return WindowDriver::find(QStringLiteral("homePlaceholder")) != nullptr;
  }
  static bool pending(const char* step) {
    std::printf("%-28s %s\n", "(pending)", step);
    std::fflush(stdout);
    return true;
  }

  // Continues past the VPN permission primer where it shows; whether it did.
  bool passPrimer() {
    QQuickItem* go = driver_.waitForItem(QStringLiteral("primerContinueButton"), 0ms, true);
    if (!go || primerPassed_) return false;
    WindowDriver::settle(600ms);
    shot("primer", "the VPN permission primer");
    driver_.click(go);
    primerPassed_ = true;
    return true;
  }

  QObject* onboardingModel() const {
    return program_.shell().property("onboarding").value<QObject*>();
  }
  // The account is made and its number waits for the person to note it.
  bool newNumberWaits() const {
    QObject* onboarding = onboardingModel();
    return onboarding && !onboarding->property("newAccountNumber").toString().isEmpty() &&
           !WindowDriver::find(QStringLiteral("continueButton"));
  }

  bool anyShown(const QStringList& names) const {
    for (const QString& name : names) {
      if (WindowDriver::find(name)) return true;
    }
    return false;
  }

  bool waitForPhase(Phase phase, std::chrono::milliseconds limit) {
    return WindowDriver::waitUntil([&] { return program_.shell().phase() == phase; }, limit);
  }

  // Hands over to the caller (see the top of the file), at most two minutes; `state` is the
  // .ready file's line.
  bool checkpoint(const QString& name, const char* state = "") {
    if (checkpoints_.isEmpty()) return true;
    const QDir dir(checkpoints_);
    QFile ready(dir.filePath(name + QStringLiteral(".ready")));
    if (!ready.open(QIODevice::WriteOnly) || ready.write(state) < 0 || ready.write("\n") < 0) {
      return fail("cannot write " + ready.fileName());
    }
    ready.close();
    const QString done = dir.filePath(name + QStringLiteral(".done"));
    if (!WindowDriver::waitUntil([&] { return QFile::exists(done); }, 120s)) {
      return fail("nobody answered at the checkpoint " + name);
    }
    return true;
  }

  void shot(const char* name, const char* what) {
    report(driver_.shotWindow(QString::fromLatin1(name)), what);
  }
  void shotScreen(const char* name, const char* what) {
    report(driver_.shotScreen(QString::fromLatin1(name)), what);
  }
  static void report(const QString& file, const char* what) {
    std::printf("%-28s %s\n", qPrintable(QFileInfo(file).fileName()), what);
    std::fflush(stdout);
  }

  bool fail(const QString& why) {
    const QString file = driver_.shotScreen(QStringLiteral("failed"));
    std::fprintf(stderr, "veskar-walkthrough: %s (the screen: %s)\n", qPrintable(why),
                 qPrintable(file));
    return false;
  }

  ShellProgram& program_;
  WindowDriver& driver_;
  QString location_;
  QString checkpoints_;
  const InstallThroughCaller* updates_;
  bool primerPassed_ = false;
};

// The run's update options from --update-feed, --update-keys, --update-ca and --checkpoints;
// none (and a message) when they are incomplete or do not parse.
std::optional<ShellProgram::Options> labUpdates(const QCommandLineParser& parser,
                                                InstallThroughCaller& caller) {
  const std::string url = parser.value(QStringLiteral("update-feed")).toStdString();
  auto keys = update_feed::parse_keys(parser.value(QStringLiteral("update-keys")).toStdString());
  const QString ca = parser.value(QStringLiteral("update-ca"));
  caller.checkpoints = QDir(parser.value(QStringLiteral("checkpoints")));
  ShellProgram::Options options;
  if (!app::isHttpsURLWithHost(url) || !keys.ok() || ca.isEmpty() ||
      !parser.isSet(QStringLiteral("checkpoints")) || !caller.checkpoints.exists()) {
    std::fprintf(stderr,
                 "veskar-walkthrough: a lab feed needs an https URL, its keys, its CA "
                 "file and an existing --checkpoints folder\n");
    return std::nullopt;
  }
  options.updateCaCertificates = QSslCertificate::fromPath(ca);
  if (options.updateCaCertificates.isEmpty()) {
    std::fprintf(stderr, "veskar-walkthrough: no certificate in %s\n", qPrintable(ca));
    return std::nullopt;
  }
  options.updates = app::UpdateBuildSettings{url, std::move(keys).value()};
  InstallThroughCaller* through = &caller;
  options.launchInstallStep = [through](int requestFd) { return through->launch(requestFd); };
  return options;
}

}  // namespace
}  // namespace veskar::walkthrough

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption({QStringLiteral("shots"), QStringLiteral("Folder for the screenshots."),
                    QStringLiteral("dir")});
  parser.addOption({QStringLiteral("location"), QStringLiteral("The location to pick."),
                    QStringLiteral("id"), QStringLiteral("se-sto-001")});
  parser.addOption({QStringLiteral("checkpoints"),
                    QStringLiteral("Folder where the caller is handed the connected tunnel."),
                    QStringLiteral("dir")});
  parser.addOption({QStringLiteral("update-feed"), QStringLiteral("The lab's update feed (https)."),
                    QStringLiteral("url")});
  parser.addOption({QStringLiteral("update-keys"),
                    QStringLiteral("The lab feed's keys: id=base64,..."), QStringLiteral("keys")});
  parser.addOption({QStringLiteral("update-ca"), QStringLiteral("The lab feed's CA (PEM)."),
                    QStringLiteral("file")});
  parser.process(app);
  if (!parser.isSet(QStringLiteral("shots"))) {
    std::fprintf(stderr,
                 "usage: veskar-walkthrough --shots DIR [--location ID] [--checkpoints DIR]\n"
                 "       [--update-feed URL --update-keys ID=KEY,... --update-ca FILE]\n");
    return 2;
  }
  veskar::walkthrough::InstallThroughCaller caller;
  veskar::ShellProgram::Options options;
  const bool withUpdates = parser.isSet(QStringLiteral("update-feed"));
  if (withUpdates) {
    auto lab = veskar::walkthrough::labUpdates(parser, caller);
    if (!lab) return 2;
    options = std::move(*lab);
  }
  const QDir shots(parser.value(QStringLiteral("shots")));
  if (!shots.exists() && !QDir().mkpath(shots.path())) {
    std::fprintf(stderr, "veskar-walkthrough: cannot make %s\n", qPrintable(shots.path()));
    return 1;
  }

  veskar::ShellProgram::prepareApplication();
  // A tray host started just before may not have claimed the tray yet.
  veskar::walkthrough::WindowDriver::waitUntil([] { return veskar::TrayIcon::available(); },
                                               std::chrono::seconds(10));
  veskar::ShellProgram program(std::move(options));
  if (!program.open()) return 1;
  veskar::walkthrough::WindowDriver driver(shots);
  veskar::walkthrough::Walk walk(program, driver, parser.value(QStringLiteral("location")),
                                 parser.value(QStringLiteral("checkpoints")),
                                 withUpdates ? &caller : nullptr);
  int status = 1;
  QTimer::singleShot(0, [&] {
    status = walk.run() ? 0 : 1;
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}
