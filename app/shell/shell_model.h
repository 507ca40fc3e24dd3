// What the window and the tray read of the application's controllers until the screens exist:
// the sign-in gate, the tunnel's phase, the chosen relay, the primary action and failures, with
// change signals. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "app/locations_ui/location_picker_model.h"
#include "app/locations_ui/menu_bar_content_model.h"

#include "app/account_ui/account_screen_model.h"
#include "app/account_ui/email_recovery_model.h"
#include "app/settings_ui/settings_model.h"
#include "app/shell/app_model.h"
#include "app/usage/usage_history_model.h"
#include "platform/clock.h"

namespace veskar {
class OnboardingModel;
}

namespace veskar {

class ContentViewModel;

class ShellModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
  Q_PROPERTY(bool accountBusy READ accountBusy NOTIFY accountChanged)
  Q_PROPERTY(QString accountError READ accountError NOTIFY accountChanged)
  Q_PROPERTY(bool tunnelOn READ tunnelOn NOTIFY tunnelChanged)
  Q_PROPERTY(QString phaseLabel READ phaseLabel NOTIFY tunnelChanged)
  Q_PROPERTY(QString relayId READ relayId NOTIFY tunnelChanged)
  Q_PROPERTY(QString actionText READ actionText NOTIFY tunnelChanged)
  Q_PROPERTY(bool actionProminent READ actionProminent NOTIFY tunnelChanged)
  Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY tunnelChanged)
  Q_PROPERTY(QString failureText READ failureText NOTIFY tunnelChanged)
  // The updater (AppUpdater) for the updates section and the "Check for Updates…" items.
  Q_PROPERTY(QObject* updates READ updates CONSTANT)
  // The screens' models.
  Q_PROPERTY(QObject* settings READ settings CONSTANT)
  Q_PROPERTY(QObject* locationPicker READ locationPicker CONSTANT)
  Q_PROPERTY(QObject* menuBar READ menuBar CONSTANT)
  // The account screen (and the devices and recovery e-mail screens it opens).
  Q_PROPERTY(QObject* accountScreen READ accountScreen CONSTANT)
  // Recovery of a lost number by e-mail (the onboarding's recovery screens).
  Q_PROPERTY(QObject* accountRecovery READ accountRecovery CONSTANT)
  // The account gate and the onboarding pages.
  Q_PROPERTY(QObject* onboarding READ onboarding CONSTANT)
  // The home window's model (ContentViewModel).
  Q_PROPERTY(QObject* home READ home CONSTANT)
  // The usage history behind the live usage card (UsageHistoryModel over the shared usage file).
  Q_PROPERTY(QObject* usageHistory READ usageHistory CONSTANT)

 public:
  explicit ShellModel(AppModel& app, QObject* parent = nullptr);
  AppModel& app() { return app_; }
  ~ShellModel() override;

  bool signedIn() const;
  bool accountBusy() const;
  QString accountError() const;
  bool tunnelOn() const;
  // English source texts: the views look them up in the "Localizable" table.
  QString phaseLabel() const;
  QString actionText() const;
  bool actionProminent() const;
  bool actionEnabled() const;
  QString relayId() const;
  QString failureText() const;

  TunnelSnapshot::Phase phase() const;
  QObject* updates() const { return &app_.updater(); }

  QObject* settings() const;
  QObject* onboarding() const;
  QObject* home() const;
  QObject* usageHistory() const;
  ContentViewModel& contentView() { return *home_; }

  // Location preferences and latency: the home window's, shared with the location picker.
  LocationStore& locations();
  LatencyProbe& probe();
  LocationPickerModel* locationPicker() const { return locationPicker_.get(); }
  MenuBarContentModel* menuBar() const { return menuBar_.get(); }
  AccountScreenModel* accountScreen() { return &accountScreen_; }
  EmailRecoveryModel* accountRecovery() { return &accountRecovery_; }

  Q_INVOKABLE void toggle();
  Q_INVOKABLE void signIn(const QString& accountNumber);
  Q_INVOKABLE void createAccount();

 Q_SIGNALS:
  void accountChanged();
  void tunnelChanged();

 private:
  AppModel& app_;
  SettingsModel* settings_;
  std::unique_ptr<ContentViewModel> home_;
  SystemClock historyClock_;
  std::unique_ptr<UsageHistoryModel> usageHistory_;
  app::Published<TunnelSnapshot>::Token snapshotToken_ = 0;
  app::Published<std::string>::Token relayToken_ = 0;
  app::Published<std::optional<std::string>>::Token errorToken_ = 0;
  app::Published<bool>::Token disconnectingToken_ = 0;

  std::unique_ptr<LocationPickerModel> locationPicker_;
  std::unique_ptr<MenuBarContentModel> menuBar_;
  AccountScreenModel accountScreen_;
  EmailRecoveryModel accountRecovery_;
  OnboardingModel* onboarding_ = nullptr;
};

}  // namespace veskar
