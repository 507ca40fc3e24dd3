// The application's program. Without arguments it opens the main window and the tray icon;
// `veskar toggle --connected=true|false` sets the VPN on or off: exit status 0 once done, else 1
// with the reason on standard error.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "app/runtime/app_clock.h"
#include "app/runtime/app_defaults.h"
#include "app/runtime/task.h"
#include "app/shell/shell_program.h"
#include "app/shell/window_modules.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "app/tunnel/toggle_vpn_intent.h"
#include "app/tunnel/tunnel_log.h"
#include "app/ui/l10n.h"
#include "app/ui/ui_setup.h"

namespace {

// Chooses between two ways of running by the first argument. The toggle path runs one asynchronous
// task on a QCoreApplication, without a window, while the other opens the shell in a QApplication
// and stays until it quits. In both, callbacks capture locals by reference and set a status before
// ending the event loop, which works because the function that owns those locals is still waiting
// in exec.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

// Status 2 sets wrong arguments apart from a run that failed, which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: veskar                              open the window\n"
               "       veskar toggle --connected=true|false\n");
  return kUsage;
}

std::optional<bool> connectedFlag(int argc, char** argv) {
  if (argc != 3) return std::nullopt;
  const std::string flag = argv[2];
  if (flag == "--connected=true") return true;
  if (flag == "--connected=false") return false;
  return std::nullopt;
}

int toggle(int argc, char** argv) {
  const auto connected = connectedFlag(argc, argv);
  if (!connected) return usage();

  QCoreApplication app(argc, argv);
  veskar::ui::choose_language();
  veskar::app::AppDefaults::configure();
  veskar::DaemonTunnelService service;
  veskar::app::SystemAppClock clock;
  // Starts as a failure, so the exit status is 0 only once the task has reported success.
  int status = kFailed;
  veskar::app::spawnLater([&](veskar::app::CancelToken) -> QCoro::Task<> {
    const auto outcome = co_await veskar::ToggleVPNIntent::perform(service, clock, *connected);
    status = outcome.done() ? 0 : kFailed;
    if (!outcome.done()) {
      // The log gets the raw domain, code and description; standard error gets the translated text
      // built below.
      if (const auto& e = outcome.error) {
        veskar::tunnelLog().error("toggle: " + e->domain + " " + std::to_string(e->code) + ": " +
                                  e->description);
      }
      const QString failed =
          *connected ? veskar::ui::tr_text(QStringLiteral("Couldn\u2019t turn the VPN on."))
                     : veskar::ui::tr_text(QStringLiteral("Couldn\u2019t turn the VPN off."));
      const QString reason = veskar::ui::tr_text(
          QString::fromStdString(veskar::ToggleVPNIntent::failureText(outcome)));
      std::fprintf(stderr, "veskar: %s %s\n", failed.toLocal8Bit().constData(),
                   reason.toLocal8Bit().constData());
    }
    // Qt ignores exit before exec has started the loop, so the task must not get here any earlier.
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}

// Hidden flags for tests and reviews: after the given milliseconds, write the window (and with
// --screenshot-screen, the whole screen with the tray's menu open) to PNG files and quit.
struct Screenshots {
  // A negative value means no screenshots, even when a file name is given; 0 takes them as soon as
  // the loop runs.
  int afterMs = -1;
  QString window;
  QString screen;
};

// Qt's own options are gone from the arguments by now.
std::optional<Screenshots> windowFlags(const QStringList& arguments) {
  Screenshots shots;
  for (const QString& arg : arguments.mid(1)) {
    bool ok = true;
    if (arg.startsWith(QStringLiteral("--screenshot-after="))) {
      shots.afterMs = arg.section(u'=', 1).toInt(&ok);
    } else if (arg.startsWith(QStringLiteral("--screenshot-window="))) {
      // Takes everything after the first '=', so a path such as a=b.png stays whole.
      shots.window = arg.section(u'=', 1);
    } else if (arg.startsWith(QStringLiteral("--screenshot-screen="))) {
      shots.screen = arg.section(u'=', 1);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return shots;
}

int runWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto flags = windowFlags(QCoreApplication::arguments());
  if (!flags) return usage();
  const Screenshots& shots = *flags;
  veskar::ShellProgram::prepareApplication();
  veskar::ShellProgram program;
  if (!program.open()) return kFailed;
  QQuickWindow* window = program.window();
  veskar::TrayIcon* tray = program.tray();

  int status = 0;
  if (shots.afterMs >= 0) {
    QTimer::singleShot(shots.afterMs, [&] {
      // A failed save is remembered in status, but the run still goes on to the screen picture.
      if (!shots.window.isEmpty() && !window->grabWindow().save(shots.window)) status = kFailed;
      if (shots.screen.isEmpty()) return QCoreApplication::exit(status);
      // popup returns at once, so the menu stays open while the timer below gives it half a second
      // to be drawn.
      if (tray) tray->menu().popup(tray->icon().geometry().bottomLeft());
      QTimer::singleShot(500, [&] {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || !screen->grabWindow(0).save(shots.screen)) status = kFailed;
        QCoreApplication::exit(status);
      });
    });
  }
  const int result = app.exec();
  // A failed picture takes precedence over the event loop's own result.
  return status != 0 ? status : result;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but "toggle" goes to the window path, where an unknown word such as "togle" ends in
  // the usage text and status 2.
  if (argc >= 2 && std::strcmp(argv[1], "toggle") == 0) return toggle(argc, argv);
  return runWindow(argc, argv);
}
