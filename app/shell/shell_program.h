// The application's window and tray over its real controllers (the tunnel service over the control
// socket, activation through systemd, the desktop keychain): what `veskar` runs, and what the
// walkthrough drives. Main thread only.
#pragma once

#include <memory>
#include <optional>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSslCertificate>

#include "app/runtime/app_clock.h"
#include "app/shell/app_model.h"
#include "app/shell/shell_model.h"
#include "app/shell/tray_icon.h"
#include "app/shell/update_prompts.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "app/updates/privileged_installer.h"
#include "app/updates/update_settings.h"

namespace veskar {

class ShellProgram {
 public:
  // Once, after the QApplication and before the program: the defaults, the configuration file,
  // the style and language; closing the window leaves the application running in the tray.
  static void prepareApplication();

  // What a run sets in place of the build's own: the lab's walkthrough reads the lab's feed.
  struct Options {
    // None: the build's feed and keys.
    std::optional<app::UpdateBuildSettings> updates;
    // Trusted for the feeds and downloads besides the system's roots.
    QList<QSslCertificate> updateCaCertificates;
    // Starts the privileged install step with a request; none: the installed step through
    // pkexec.
    app::StepLauncher launchInstallStep;
  };

  explicit ShellProgram(Options options = {});
  ~ShellProgram();
  ShellProgram(const ShellProgram&) = delete;
  ShellProgram& operator=(const ShellProgram&) = delete;

  // Loads the main window and shows it, then the tray icon where the desktop has a tray. False
  // when the window could not be made.
  bool open();
  // Shows the window again and brings it to the front (the tray's "open" item).
  void raiseWindow();

  QQuickWindow* window() const { return window_; }
  // Null where the desktop has no tray.
  TrayIcon* tray() const { return tray_.get(); }
  ShellModel& shell() { return shell_; }
  AppModel& app() { return app_; }

 private:
  DaemonTunnelService service_;
  app::SystemAppClock clock_;
  AppModel app_;
  UpdatePrompts updatePrompts_;
  ShellModel shell_;
  // After the models it shows: the engine goes first.
  QQmlApplicationEngine engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace veskar
