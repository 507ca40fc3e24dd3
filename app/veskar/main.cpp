// The application's program. Without arguments it opens the main window and the tray icon;
// `veskar toggle --connected=true|false` sets the VPN on or off (exit status 0 on success).
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <filesystem>

#include <qcoro/qcorosignal.h>

#include "app/account/account_config.h"
#include "app/recovery/recovery_sheet_files.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/app_defaults.h"
#include "app/runtime/task.h"
#include "app/secrets/keychain_store.h"
#include "app/secrets/secret_service_keychain.h"
#include "app/shell/app_model.h"
#include "app/shell/shell_model.h"
#include "app/shell/tray_icon.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "app/tunnel/toggle_vpn_intent.h"
#include "app/ui/l10n.h"
#include "app/ui/ui_setup.h"
#include "app/updates/package_installer.h"
#include "app/updates/update_engine.h"
#include "app/updates/update_settings.h"
#include "platform/info.h"
#include "platform/sysext/packaged_version.h"
#include "platform/sysext/systemd_backend.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_LocationsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_OnboardingPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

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
  veskar::app::AppDefaults::configure();
  veskar::DaemonTunnelService service;
  veskar::app::SystemAppClock clock;
  int status = kFailed;
  veskar::app::spawnLater([&](veskar::app::CancelToken) -> QCoro::Task<> {
    auto failure = co_await veskar::ToggleVPNIntent::perform(service, clock, *connected);
    if (failure) {
      std::fprintf(stderr, "veskar: could not %s the VPN: %s (%s %lld)\n",
                   *connected ? "turn on" : "turn off", failure->description.c_str(),
                   failure->domain.c_str(), static_cast<long long>(failure->code));
      status = kFailed;
    } else {
      status = 0;
    }
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}

// Hidden flags for tests and reviews: after the given milliseconds, write the window (and with
// --screenshot-screen, the whole screen with the tray's menu open) to PNG files and quit.
struct Screenshots {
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

std::unique_ptr<veskar::SystemExtensionActivator> makeActivator() {
  veskar::sysext::SystemdBackendOptions options;
  options.executor = [](std::function<void()> call) { veskar::app::post(std::move(call)); };
  options.packaged = veskar::sysext::packaged_version();
  return std::make_unique<veskar::SystemExtensionActivator>(
      std::make_unique<veskar::sysext::SystemdBackend>(std::move(options)),
      veskar::sysext::packaged_version());
}

// Asks before installing a release when installs are not automatic.
QCoro::Task<bool> askToInstall(veskar::app::UpdateItem item) {
  using veskar::ui::tr_direct;
  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(tr_direct(QStringLiteral("Update Available")));
  box.setText(tr_direct(QStringLiteral("VESKAR %@ is available. Install it now?"),
                        {QString::fromStdString(item.version)}));
  QPushButton* install =
      box.addButton(tr_direct(QStringLiteral("Install")), QMessageBox::AcceptRole);
  box.addButton(tr_direct(QStringLiteral("Not Now")), QMessageBox::RejectRole);
  box.open();
  co_await qCoro(&box, &QMessageBox::finished);
  co_return box.clickedButton() == install;
}

QCoro::Task<bool> installPackage(std::filesystem::path package) {
  const veskar::app::PackageInstaller installer;
  const bool installed = co_await installer.install(std::move(package));
  co_return installed;
}

// The running build's number, as the feed's items count builds.
std::int64_t runningBuild() {
  const auto value = veskar::info::value("CFBundleVersion");
  if (!value) return 0;
  if (value->isInteger()) return *value->asInteger();
  const std::string* text = value->asString();
  if (!text) return 0;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The updater for the whole run; it checks only when the build names a feed and its keys.
std::unique_ptr<veskar::app::AppUpdater> makeUpdater(veskar::app::AppClock& clock) {
  auto updater = std::make_unique<veskar::app::AppUpdater>();
  auto settings = veskar::app::update_settings::build();
  if (!settings) {
    std::fprintf(stderr, "veskar: this build names no update feed; updates are off\n");
    return updater;
  }
  veskar::app::UpdateEngineConfig config;
  config.primaryFeedURL = settings->primaryFeedURL;
  config.keys = std::move(settings->keys);
  config.currentBuild = runningBuild();
  config.cacheDirectory =
      std::filesystem::path(
          QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) /
      "veskar" / "updates";
  updater->start(std::make_unique<veskar::app::UpdateEngine>(std::move(config),
                                                             veskar::app::AppDefaults::standard(),
                                                             clock, installPackage, askToInstall));
  return updater;
}

int runWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto flags = windowFlags(QCoreApplication::arguments());
  if (!flags) return usage();
  const Screenshots& shots = *flags;
  QApplication::setQuitOnLastWindowClosed(false);
  veskar::app::AppDefaults::configure();
  veskar::loadAppConfig(veskar::appConfigFile());
  veskar::ui::prepare_application();

  veskar::DaemonTunnelService service;
  veskar::app::SystemAppClock clock;
  veskar::AppModel::Environment environment;
  environment.tunnelService = &service;
  environment.clock = &clock;
  environment.makeActivator = makeActivator;
  environment.makeSplitTunnel = [&service, &clock] {
    return std::make_unique<veskar::SplitTunnelController>(veskar::app::AppDefaults::standard(),
                                                           service, clock);
  };
  environment.makeSecretStore = [] {
    return std::make_shared<veskar::KeychainStore>(
        std::make_shared<veskar::SecretServiceKeychain>());
  };
  environment.accountConfig = []() -> const veskar::AccountConfig& {
    return veskar::AccountConfig::shared();
  };
  environment.accountSession = [] { return veskar::AccountStore::sharedSession(); };
  environment.defaults = [] { return veskar::app::AppDefaults::standard(); };
  environment.removeRecoverySheetFiles = [] { veskar::recovery_sheet::removeRecoverySheetFiles(); };
  environment.makeUpdater = [&clock] { return makeUpdater(clock); };
  veskar::AppModel model(std::move(environment));
  veskar::ShellModel shell(model);

  QQmlApplicationEngine engine;
  veskar::ui::prepare_engine(engine);
  engine.setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(&shell)}});
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Veskar/Shell/ShellWindow.qml")));
  if (engine.rootObjects().isEmpty()) return kFailed;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return kFailed;
  auto openWindow = [window] {
    window->show();
    window->raise();
    window->requestActivate();
  };
  openWindow();

  // The application runs on without a tray; the window then is its only way in.
  std::unique_ptr<veskar::TrayIcon> tray;
  if (veskar::TrayIcon::available()) {
    tray = std::make_unique<veskar::TrayIcon>(shell, openWindow);
    tray->icon().show();
  } else {
    std::fprintf(stderr, "veskar: the desktop has no tray; only the window is shown\n");
  }

  int status = 0;
  if (shots.afterMs >= 0) {
    QTimer::singleShot(shots.afterMs, [&] {
      if (!shots.window.isEmpty() && !window->grabWindow().save(shots.window)) status = kFailed;
      if (shots.screen.isEmpty()) return QCoreApplication::exit(status);
      if (tray) tray->menu().popup(tray->icon().geometry().bottomLeft());
      QTimer::singleShot(500, [&] {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || !screen->grabWindow(0).save(shots.screen)) status = kFailed;
        QCoreApplication::exit(status);
      });
    });
  }
  const int result = app.exec();
  return status != 0 ? status : result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "toggle") == 0) return toggle(argc, argv);
  return runWindow(argc, argv);
}
