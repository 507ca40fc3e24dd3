// Start-up of the application's object graph.
#include "app/shell/app_model.h"

#include <QPointer>

#include "shared/veskar_shared.h"

namespace veskar {

namespace {

void publishSignedIn(AccountStore::Phase phase) {
  VESKARShared::setSignedIn(phase == AccountStore::Phase::signedIn);
}

// Started and left to run: nothing waits for a disconnect the account side asked for.
void disconnectLater(const QPointer<TunnelController>& weak) {
  app::spawn([weak](app::CancelToken) -> QCoro::Task<> {
    TunnelController* tunnel = weak.data();
    if (!tunnel) co_return;
    co_await tunnel->disconnect();
  });
}

}  // namespace

AppModel::AppModel(Environment environment, QObject* parent) : QObject(parent) {
  if (environment.removeRecoverySheetFiles) environment.removeRecoverySheetFiles();
  makeLaunchAtLogin_ = std::move(environment.makeLaunchAtLogin);

  clock_ = environment.clock;
  tunnel_ = std::make_unique<TunnelController>(*environment.tunnelService, *environment.clock);
  const AccountConfig& config = environment.accountConfig();
  if (config.baseURL) tunnel_->apiBaseURL = config.baseURL->toString().toStdString();

  // The service's state is asked for before anything else can need it.
  sysext_ = environment.makeActivator();
  tunnel_->systemExtension = sysext_.get();
  sysext_->refresh();

  defaults_ = environment.defaults;
  splitTunnel_ = environment.makeSplitTunnel();
  splitTunnel_->bind(*tunnel_);

  keychain_ = environment.makeSecretStore();
  secrets_ = TunnelSecretsWatch::create(keychain_);
  // The store migrates the keychain as it starts, before the tunnel sees any secret.
  account_ = std::make_unique<AccountStore>(config, environment.accountSession(), *secrets_,
                                            environment.defaults());

  tunnel_->secrets = secrets_;
  tunnel_->startSecretsDelivery();

  installAccountCallbacks();
  // Created once for the run; it starts checking as soon as it exists.
  if (environment.makeUpdater) {
    updater_ = environment.makeUpdater();
  } else {
    static const SystemClock clock;
    updater_ = std::make_unique<app::AppUpdater>(environment.defaults(), clock);
  }
  // The store's first phase reaches no callback: publish it here.
  publishSignedIn(account_->phase());

  QPointer<TunnelController> tunnel(tunnel_.get());
  QPointer<AccountStore> account(account_.get());
  launchTask_ = app::spawnLater([tunnel, account](app::CancelToken) -> QCoro::Task<> {
    if (TunnelController* t = tunnel.data()) co_await t->loadProfile();
    if (AccountStore* a = account.data()) co_await a->refresh();
  });
}

AppModel::~AppModel() {
  launchTask_.cancel();
  updater_.reset();
  splitTunnel_.reset();
  account_.reset();
  tunnel_.reset();
  sysext_.reset();
}

LaunchAtLogin& AppModel::launchAtLogin() {
  if (!launchAtLogin_) {
    launchAtLogin_ = makeLaunchAtLogin_ ? makeLaunchAtLogin_() : std::make_unique<LaunchAtLogin>();
  }
  return *launchAtLogin_;
}

void AppModel::installAccountCallbacks() {
  QPointer<TunnelController> weak(tunnel_.get());
  account_->onRelays = [weak](const QByteArray& json) {
    if (TunnelController* tunnel = weak.data()) {
      tunnel->relaysChanged(Bytes(json.begin(), json.end()));
    }
  };
  account_->onIssuerKeys = [weak](const QByteArray& json) {
    if (TunnelController* tunnel = weak.data()) {
      tunnel->issuerKeysChanged(Bytes(json.begin(), json.end()));
    }
  };
  account_->onPhaseChange = [weak](AccountStore::Phase phase) {
    if (!weak) return;
    publishSignedIn(phase);
    if (phase == AccountStore::Phase::signedOut) disconnectLater(weak);
  };
  account_->onAccountSwitch = [weak] {
    if (!weak) return;
    disconnectLater(weak);
  };
}

}  // namespace veskar
