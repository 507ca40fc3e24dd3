// The application's window and tray over its real controllers.
#include "app/shell/shell_program.h"

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QStandardPaths>

#include "app/account/account_config.h"
#include "app/recovery/recovery_sheet_files.h"
#include "app/runtime/app_defaults.h"
#include "app/runtime/task.h"
#include "app/secrets/keychain_store.h"
#include "app/secrets/secret_service_keychain.h"
#include "app/ui/ui_setup.h"
#include "app/updates/privileged_installer.h"
#include "app/updates/update_engine.h"
#include "app/updates/update_settings.h"
#include "platform/info.h"
#include "platform/sysext/packaged_version.h"
#include "platform/sysext/systemd_backend.h"

namespace veskar {
namespace {

std::unique_ptr<SystemExtensionActivator> makeActivator() {
  sysext::SystemdBackendOptions options;
  // The backend's callbacks go through app::post instead of running directly where the backend
  // raises them.
  options.executor = [](std::function<void()> call) { app::post(std::move(call)); };
  // The backend and the activator below are given the same packaged version, so both compare
  // against one value.
  options.packaged = sysext::packaged_version();
  return std::make_unique<SystemExtensionActivator>(
      std::make_unique<sysext::SystemdBackend>(std::move(options)), sysext::packaged_version());
}

// The running build's number, as the feed's items count builds.
std::int64_t runningBuild() {
  // The value may be stored as an integer or as text; when it is missing or of another type the
  // build counts as 0.
  const auto value = info::value("CFBundleVersion");
  if (!value) return 0;
  if (value->isInteger()) return *value->asInteger();
  const std::string* text = value->asString();
  if (!text) return 0;
  try {
    // Text is read up to the first character that is not a digit, so "412" gives 412 and "41.2"
    // gives 41. Text without a leading number and numbers too large for the type throw, and both
    // become 0.
    return std::stoll(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The updater for the whole run; it checks only when the build (or the run) names a feed and its
// keys.
std::unique_ptr<app::AppUpdater> makeUpdater(app::AppClock& clock,
                                             const ShellProgram::Options& options) {
  auto updater = std::make_unique<app::AppUpdater>();
  // A run's own settings win over the build's. The result is a copy, so moving the keys out of it
  // below leaves the options intact.
  auto settings = options.updates ? options.updates : app::update_settings::build();
  if (!settings) {
    std::fprintf(stderr, "veskar: this build names no update feed; updates are off\n");
    // The updater is returned unstarted, not null, because ShellModel::updates() takes its address
    // for the views; the tray hides its update item in this state.
    return updater;
  }
  app::UpdateEngineConfig config;
  config.primaryFeedURL = settings->primaryFeedURL;
  config.keys = std::move(settings->keys);
  config.currentBuild = runningBuild();
  config.extraCaCertificates = options.updateCaCertificates;
  // The generic cache location has no application name in it, so the folders are added here: with
  // a cache root of ~/.cache this gives ~/.cache/veskar/updates.
  config.cacheDirectory =
      std::filesystem::path(
          QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) /
      "veskar" / "updates";
  app::UpdateInstaller installer = app::privilegedInstaller(
      options.launchInstallStep ? options.launchInstallStep
                                : app::privileged_install::pkexecLauncher());
  updater->start(
      std::make_unique<app::UpdateEngine>(std::move(config), app::AppDefaults::standard(), clock,
                                          std::move(installer), UpdatePrompts::askToInstall));
  return updater;
}

// Most entries are factories that AppModel calls, not finished objects. The service and clock are
// passed by address and captured by reference, so both must outlive the model that uses this
// environment.
AppModel::Environment environment(TunnelService& service, app::AppClock& clock,
                                  ShellProgram::Options options) {
  AppModel::Environment environment;
  environment.tunnelService = &service;
  environment.clock = &clock;
  environment.makeActivator = makeActivator;
  environment.makeSplitTunnel = [&service, &clock] {
    return std::make_unique<SplitTunnelController>(app::AppDefaults::standard(), service, clock);
  };
  environment.makeSecretStore = [] {
    return std::make_shared<KeychainStore>(std::make_shared<SecretServiceKeychain>());
  };
  environment.accountConfig = []() -> const AccountConfig& { return AccountConfig::shared(); };
  environment.accountSession = [] { return AccountStore::sharedSession(); };
  environment.defaults = [] { return app::AppDefaults::standard(); };
  environment.removeRecoverySheetFiles = [] { recovery_sheet::removeRecoverySheetFiles(); };
  // The options move into this factory, the only one that needs them, and live as long as it does.
  environment.makeUpdater = [&clock, options = std::move(options)] {
    return makeUpdater(clock, options);
  };
  return environment;
}

}  // namespace

void ShellProgram::prepareApplication() {
  // Qt quits by default when the last window closes, which would take the tray icon with it.
  QApplication::setQuitOnLastWindowClosed(false);
  app::AppDefaults::configure();
  loadAppConfig();
  ui::prepare_application();
}

// service_ and clock_ are declared before app_, so they are already built when their addresses are
// taken. Moving a member in the class would change this order.
ShellProgram::ShellProgram(Options options)
    : app_(environment(service_, clock_, std::move(options))),
      updatePrompts_(app_.updater()),
      shell_(app_) {}

// Members go in reverse order: the tray, the engine with its window, the shell, the prompts, the
// AppModel, then the clock and service it points to.
ShellProgram::~ShellProgram() = default;

bool ShellProgram::open() {
  ui::prepare_engine(engine_);
  // Set before load(), so the shell is present when the window's bindings are first evaluated.
  engine_.setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(&shell_)}});
  engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Veskar/Shell/ShellWindow.qml")));
  // load() returns nothing; a QML file that fails to load shows only as an empty list of root
  // objects.
  if (engine_.rootObjects().isEmpty()) return false;
  // The engine owns the window and window_ only borrows it. A root that is not a window gives null
  // and open() fails.
  window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
  if (!window_) return false;
  raiseWindow();

  // The application runs on without a tray; the window then is its only way in.
  if (TrayIcon::available()) {
    tray_ = std::make_unique<TrayIcon>(shell_, [this] { raiseWindow(); });
    tray_->icon().show();
  } else {
    std::fprintf(stderr, "veskar: the desktop has no tray; only the window is shown\n");
  }
  return true;
}

// Needs a successful open(), since window_ is null until then. Showing comes first because a
// closed window is hidden, and a hidden window cannot be raised or activated.
void ShellProgram::raiseWindow() {
  window_->show();
  window_->raise();
  window_->requestActivate();
}

}  // namespace veskar
