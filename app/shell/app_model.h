// The application's object graph: every long-lived controller, created once in a fixed order and
// wired together, and the one task started at launch. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include "app/account/account_config.h"
#include "app/account/account_store.h"
#include "app/account/http_client.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/secrets/secret_store.h"
#include "app/secrets/tunnel_secrets_watch.h"
#include "app/settings/launch_at_login.h"
#include "app/split/split_tunnel_controller.h"
#include "app/system/system_extension_activator.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/tunnel/tunnel_service.h"
#include "app/updates/app_updater.h"
#include "platform/defaults.h"

namespace veskar {

class AppModel final : public QObject {
  Q_OBJECT
 public:
  // What the graph is built from. The makers run at their step of the start-up, so a test sees
  // the order in which the parts come to life.
  struct Environment {
    TunnelService* tunnelService = nullptr;
    app::AppClock* clock = nullptr;
    std::function<std::unique_ptr<SystemExtensionActivator>()> makeActivator;
    std::function<std::unique_ptr<SplitTunnelController>()> makeSplitTunnel;
    // The keychain store the watch wraps.
    std::function<std::shared_ptr<SecretStore>()> makeSecretStore;
    std::function<const AccountConfig&()> accountConfig;
    std::function<std::shared_ptr<HttpClient>()> accountSession;
    std::function<Defaults()> defaults;
    // Removes the printable recovery sheet an earlier run may have left; runs first.
    std::function<void()> removeRecoverySheetFiles;
    // The updater for the whole run; without it, one over `defaults` that never checks.
    std::function<std::unique_ptr<app::AppUpdater>()> makeUpdater;
    // The "Open at Login" model, made at its first use (nothing: the running program in the
    // user's autostart folder).
    std::function<std::unique_ptr<LaunchAtLogin>()> makeLaunchAtLogin;
  };

  explicit AppModel(Environment environment, QObject* parent = nullptr);
  ~AppModel() override;

  TunnelController& tunnel() { return *tunnel_; }
  AccountStore& account() { return *account_; }
  SystemExtensionActivator& sysext() { return *sysext_; }
  SplitTunnelController& splitTunnel() { return *splitTunnel_; }
  TunnelSecretsWatch& secrets() { return *secrets_; }
  app::AppUpdater& updater() { return *updater_; }
  // The keychain store the watch wraps.
  const std::shared_ptr<SecretStore>& keychain() const { return keychain_; }
  // Made at the first call and kept for the whole run.
  LaunchAtLogin& launchAtLogin();
  app::AppClock& clock() { return *clock_; }
  // The application's own defaults suite.
  Defaults defaults() const { return defaults_(); }
  // The launch task: the saved profile is loaded, then the account refreshed.
  const app::TaskHandle& launchTask() const { return launchTask_; }

 private:
  void installAccountCallbacks();

  // Kept first so that the account store and the tunnel controller never outlive them.
  std::shared_ptr<SecretStore> keychain_;
  std::shared_ptr<TunnelSecretsWatch> secrets_;

  app::AppClock* clock_ = nullptr;
  std::function<Defaults()> defaults_;
  std::unique_ptr<TunnelController> tunnel_;
  std::unique_ptr<AccountStore> account_;
  std::unique_ptr<SystemExtensionActivator> sysext_;
  std::unique_ptr<SplitTunnelController> splitTunnel_;
  std::unique_ptr<app::AppUpdater> updater_;
  std::function<std::unique_ptr<LaunchAtLogin>()> makeLaunchAtLogin_;
  std::unique_ptr<LaunchAtLogin> launchAtLogin_;
  app::TaskHandle launchTask_;
};

}  // namespace veskar
