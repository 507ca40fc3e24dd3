// The settings screen's model over the application's long-lived objects: the kill switch with its
// one-time confirmation, local-network access, the automatic-reconnection notice, open at login,
// the tunnel service's notice, the version text and the web page links. The split-tunnelling and
// diagnostics sections have models of their own. Main thread only.
#pragma once

#include <QObject>
#include <QString>

#include "app/runtime/published.h"
#include "app/settings_ui/diagnostics_model.h"

namespace veskar {

class TunnelController;
class LaunchAtLogin;
class SplitTunnelController;
class SystemExtensionActivator;
class SystemExtensionNotice;
class SplitTunnelSectionModel;

class SettingsModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY signedInChanged)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY tunnelChanged)
  Q_PROPERTY(bool excludeLocalNetworks READ excludeLocalNetworks WRITE setExcludeLocalNetworks
                 NOTIFY tunnelChanged)
  Q_PROPERTY(bool autoReconnectOff READ autoReconnectOff NOTIFY tunnelChanged)
  Q_PROPERTY(bool confirmKillSwitch READ confirmKillSwitch NOTIFY confirmKillSwitchChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY loginItemChanged)
  Q_PROPERTY(QString loginItemError READ loginItemError NOTIFY loginItemChanged)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QObject* systemExtension READ systemExtension CONSTANT)
  Q_PROPERTY(QObject* splitTunnel READ splitTunnel CONSTANT)
  // Read again each time the screen is built; the section's model exists only when true.
  Q_PROPERTY(bool diagnosticsAvailable READ diagnosticsAvailable CONSTANT)
  Q_PROPERTY(QObject* diagnostics READ diagnostics CONSTANT)

 public:
  // What the screen drives; every object outlives the model.
  struct Sources {
    TunnelController& tunnel;
    LaunchAtLogin& loginItem;
    SystemExtensionActivator& activator;
    SplitTunnelController& split;
    // The application's own program, never added to the split-tunnelling list.
    QString program;
    // Reads a keychain item for the diagnostics section.
    DiagnosticsModel::Inspector inspect;
  };

  explicit SettingsModel(Sources sources, QObject* parent = nullptr);
  ~SettingsModel() override;

  // The account section shows while signed in; the owner follows the account store.
  bool signedIn() const { return signedIn_; }
  void setSignedIn(bool signedIn);

  bool killSwitch() const;
  bool excludeLocalNetworks() const;
  void setExcludeLocalNetworks(bool on);
  bool autoReconnectOff() const;
  // While true the "Turn On Kill Switch?" alert shows.
  bool confirmKillSwitch() const { return confirmKillSwitch_; }

  bool launchAtLogin() const;
  QString loginItemError() const;

  QString versionText() const;
  QObject* systemExtension() const;
  QObject* splitTunnel() const;
  bool diagnosticsAvailable() const;
  // Made at the first read, from the shared switch as it is then.
  QObject* diagnostics();

  // The screen is presented: no confirmation pending, the login item and the diagnostics read
  // afresh.
  Q_INVOKABLE void appear();
  // The switch's write: asks first when the kill switch was never offered nor chosen.
  Q_INVOKABLE void setKillSwitch(bool on);
  // The alert's answer: "Turn On" (true) or "Not Now" (false).
  Q_INVOKABLE void answerKillSwitch(bool turnOn);
  Q_INVOKABLE void enableAutoReconnect();

  Q_INVOKABLE void setLaunchAtLogin(bool on);
  // Re-reads the login item's status (the General section coming into view).
  Q_INVOKABLE void refreshLoginItem();

  Q_INVOKABLE void openPrivacyPolicy();
  Q_INVOKABLE void openTermsOfUse();

 Q_SIGNALS:
  void signedInChanged();
  void tunnelChanged();
  void confirmKillSwitchChanged();
  void loginItemChanged();

 private:
  void setConfirmKillSwitch(bool on);

  TunnelController& tunnel_;
  LaunchAtLogin& loginItem_;
  SystemExtensionNotice* notice_;
  SplitTunnelSectionModel* split_;
  DiagnosticsModel::Inspector inspect_;
  DiagnosticsModel* diagnostics_ = nullptr;
  bool signedIn_ = false;
  bool confirmKillSwitch_ = false;
  app::Published<bool>::Token killSwitchToken_ = 0;
  app::Published<bool>::Token localNetworksToken_ = 0;
  app::Published<bool>::Token autoReconnectToken_ = 0;
};

}  // namespace veskar
