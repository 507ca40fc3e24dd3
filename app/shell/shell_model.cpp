// The placeholder screens' view of the controllers.
#include "app/shell/shell_model.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include "app/account_ui/account_number_clipboard.h"
#include "app/home_ui/content_view_model.h"
#include "app/onboarding/onboarding_model.h"
#include "app/runtime/app_activity.h"
#include "app/secrets/keychain_store.h"
#include "app/shell/tray_label.h"
#include "app/ui/l10n.h"

namespace veskar {

using Phase = TunnelSnapshot::Phase;

namespace {

SettingsModel::Sources settingsSources(AppModel& app) {
  // Held weakly, so the inspect callback does not keep the store alive; each call locks it just
  // for its own duration.
  std::weak_ptr<SecretStore> keychain = app.keychain();
  auto inspect = [keychain](SecretItem item) -> KeychainStore::Inspection {
    // An expired store and a SecretStore that is not a KeychainStore both end as null here, and
    // the caller then gets a default Inspection instead of an error.
    auto store = std::dynamic_pointer_cast<KeychainStore>(keychain.lock());
    if (!store) return {};
    return store->inspect(item);
  };
  return {.tunnel = app.tunnel(),
          .loginItem = app.launchAtLogin(),
          .activator = app.sysext(),
          .split = app.splitTunnel(),
          .program = QCoreApplication::applicationFilePath(),
          .inspect = inspect};
}

}  // namespace

// Members are built in the order the class declares them, not the order of this list. The picker,
// menu bar, onboarding and usage models wait for the body, because the picker borrows from home_.
// settings_ and onboarding_ are raw pointers with this object as their QObject parent, which
// deletes them.
ShellModel::ShellModel(AppModel& app, QObject* parent)
    : QObject(parent),
      app_(app),
      settings_(new SettingsModel(settingsSources(app), this)),
      home_(std::make_unique<ContentViewModel>(app.tunnel(), app.account(), app.secrets(),
                                               app.clock(), LocationStore::appDefaults())),
      accountScreen_(app.account(), app.clock(),
                     [](const QString& number) { AccountNumberClipboard::shared().copy(number); }),
      accountRecovery_(app.account(), app.clock()) {
  // The window coming to the front is what the controllers call becoming active.
  if (qGuiApp) {
    // AppActivity is shared by the process, so a second ShellModel would repeat this connection
    // and each state change would be noted twice; the unique connection prevents that.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, &app::AppActivity::instance(),
            &app::AppActivity::noteApplicationState, Qt::UniqueConnection);
  }
  TunnelController& tunnel = app_.tunnel();
  // The four observed values have different types, so the lambda is generic and drops its
  // argument. The getters read the controller again when QML reacts to tunnelChanged.
  auto changed = [this](const auto&) { Q_EMIT tunnelChanged(); };
  snapshotToken_ = tunnel.snapshot.observe(changed);
  relayToken_ = tunnel.relayId.observe(changed);
  errorToken_ = tunnel.lastError.observe(changed);
  disconnectingToken_ = tunnel.disconnecting.observe(changed);
  AccountStore& account = app_.account();
  connect(&account, &AccountStore::phaseChanged, this, &ShellModel::accountChanged);
  connect(&account, &AccountStore::busyChanged, this, &ShellModel::accountChanged);
  connect(&account, &AccountStore::lastErrorChanged, this, &ShellModel::accountChanged);
  auto followPhase = [this] { settings_->setSignedIn(signedIn()); };
  connect(&account, &AccountStore::phaseChanged, settings_, followPhase);
  // The connection reports only later changes, so a phase reached before this constructor has to
  // be passed to the settings once by hand.
  followPhase();

  ContentViewModel* home = home_.get();
  // The picker works on home's own location store and probe and sends a choice back through
  // selectLocation, so the two screens cannot disagree. The raw home pointer stays valid because
  // the destructor drops the picker before home_ goes.
  locationPicker_ = std::make_unique<LocationPickerModel>(
      LocationPickerModel::Tunnel::of(tunnel), home->locations(), home->probe(),
      [home](const std::optional<QString>& id) { home->selectLocation(id); });
  menuBar_ = std::make_unique<MenuBarContentModel>(tunnel, app_.splitTunnel());
  onboarding_ = new OnboardingModel(account, this);
  onboarding_->setPrimerRecord(app_.defaults());
  usageHistory_ = std::make_unique<UsageHistoryModel>(&UsageHistoryStore::shared(), historyClock_);
}

// The observers capture this object, so they must be removed before it goes. That needs the tunnel
// still alive: the AppModel has to outlive the shell.
ShellModel::~ShellModel() {
  menuBar_.reset();
  locationPicker_.reset();
  TunnelController& tunnel = app_.tunnel();
  tunnel.snapshot.unobserve(snapshotToken_);
  tunnel.relayId.unobserve(relayToken_);
  tunnel.lastError.unobserve(errorToken_);
  tunnel.disconnecting.unobserve(disconnectingToken_);
}

LocationStore& ShellModel::locations() {
  return home_->locations();
}

LatencyProbe& ShellModel::probe() {
  return home_->probe();
}

QObject* ShellModel::settings() const {
  return settings_;
}

QObject* ShellModel::onboarding() const {
  return onboarding_;
}

bool ShellModel::signedIn() const {
  return app_.account().phase() == AccountStore::Phase::signedIn;
}

bool ShellModel::accountBusy() const {
  return app_.account().busy();
}

QString ShellModel::accountError() const {
  // Without an error this is a null QString, which QML sees as empty text.
  return (app_.account().lastError() ? app_.account().lastError()->shown() : QString());
}

QObject* ShellModel::home() const {
  return home_.get();
}

QObject* ShellModel::usageHistory() const {
  return usageHistory_.get();
}

Phase ShellModel::phase() const {
  return app_.tunnel().snapshot.get().phase;
}

bool ShellModel::tunnelOn() const {
  return app_.tunnel().snapshot.get().isOn();
}

QString ShellModel::phaseLabel() const {
  const auto text = TrayLabel::text(phase());
  // The label is passed with its length, so it need not end in a zero byte. For Phase::idle the
  // result is "Not Protected".
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString ShellModel::actionText() const {
  // The cases have no default, so a compiler can warn when a phase is added; the return after the
  // switch covers a value outside the enum. Racing reads "Cancel" and blocking "Disconnect", yet
  // both lead to the same toggle().
  switch (phase()) {
    case Phase::idle:
      return QStringLiteral("Connect");
    case Phase::racing:
      return QStringLiteral("Cancel");
    case Phase::connected:
    case Phase::reasserting:
    case Phase::blocking:
      return QStringLiteral("Disconnect");
    case Phase::failed:
      return QStringLiteral("Try Again");
  }
  return QStringLiteral("Connect");
}

bool ShellModel::actionProminent() const {
  return !tunnelOn();
}

bool ShellModel::actionEnabled() const {
  // While a disconnect is under way the button is off; the disconnecting observer raises
  // tunnelChanged, so it comes back without polling.
  return !app_.tunnel().disconnecting.get();
}

QString ShellModel::relayId() const {
  return QString::fromStdString(app_.tunnel().relayId.get());
}

QString ShellModel::failureText() const {
  const auto& error = app_.tunnel().lastError.get();
  return error ? ui::tr_text(QString::fromStdString(*error)) : QString();
}

void ShellModel::toggle() {
  // The guarded pointer turns null if the controller is destroyed before the task body runs, and
  // the task then ends without doing anything.
  QPointer<TunnelController> tunnel(&app_.tunnel());
  app::spawn([tunnel](app::CancelToken) -> QCoro::Task<> {
    if (TunnelController* t = tunnel.data()) co_await t->toggle();
  });
}

void ShellModel::signIn(const QString& accountNumber) {
  QPointer<AccountStore> account(&app_.account());
  // The number is captured by value, since the caller's reference may be gone when the task runs.
  // Nothing is returned: the outcome reaches the views through accountChanged.
  app::spawn([account, accountNumber](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->signIn(accountNumber);
  });
}

void ShellModel::createAccount() {
  QPointer<AccountStore> account(&app_.account());
  app::spawn([account](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->createAccount();
  });
}

}  // namespace veskar
