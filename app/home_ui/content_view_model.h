// The home window's model: what ContentView shows, derived from the tunnel controller, the account
// store, the location preferences and the latency probe, and the window's handlers. Main thread.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/home/home_actions.h"
#include "app/home/latency_probe.h"
#include "app/home/location_store.h"
#include "app/runtime/app_clock.h"
#include "platform/defaults.h"

namespace veskar {

class AccountStore;
class SecretStore;
class SessionUsageModel;
class TunnelController;

class ContentViewModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

  // Sheets: each is presented while its flag is true.
  Q_PROPERTY(bool showLocations READ showLocations WRITE setShowLocations NOTIFY sheetsChanged)
  Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY sheetsChanged)
  Q_PROPERTY(bool showAccount READ showAccount WRITE setShowAccount NOTIFY sheetsChanged)
  // The VPN permission is still to be given (the primer is the onboarding module's).
  Q_PROPERTY(bool needsVPNPermission READ needsVPNPermission NOTIFY changed)

  // The shown phase ("idle", "racing"...) and whether the tunnel is on.
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(bool tunnelOn READ tunnelOn NOTIFY changed)

  // Status hero; texts are localized.
  Q_PROPERTY(QString heroTitle READ heroTitle NOTIFY changed)
  Q_PROPERTY(QString heroSubtitle READ heroSubtitle NOTIFY changed)  // empty when connected
  Q_PROPERTY(QString heroAccessibleName READ heroAccessibleName NOTIFY changed)
  Q_PROPERTY(QString heroSymbol READ heroSymbol NOTIFY changed)
  Q_PROPERTY(QString heroColor READ heroColor NOTIFY changed)  // a Theme colour name
  Q_PROPERTY(bool heroPulse READ heroPulse NOTIFY changed)
  Q_PROPERTY(bool heroBreathe READ heroBreathe NOTIFY changed)
  Q_PROPERTY(bool heroNumericTransition READ heroNumericTransition NOTIFY changed)
  Q_PROPERTY(QDateTime connectedSince READ connectedSince NOTIFY changed)
  Q_PROPERTY(QString transportName READ transportName NOTIFY changed)  // empty without transport

  // State backdrop.
  Q_PROPERTY(QString backdropTint READ backdropTint NOTIFY changed)  // a Theme colour name
  Q_PROPERTY(bool backdropMesh READ backdropMesh NOTIFY changed)
  Q_PROPERTY(bool backdropAnimated READ backdropAnimated NOTIFY changed)

  // Failure card.
  Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY changed)
  Q_PROPERTY(QString failureTitle READ failureTitle NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString failureCode READ failureCode NOTIFY changed)  // empty: no code line
  Q_PROPERTY(QString failureActionTitle READ failureActionTitle NOTIFY changed)
  Q_PROPERTY(QString failureActionSymbol READ failureActionSymbol NOTIFY changed)

  // Location card, or the no-locations card in its place.
  Q_PROPERTY(bool showsNoLocations READ showsNoLocations NOTIFY changed)
  Q_PROPERTY(bool locationAutomatic READ locationAutomatic NOTIFY changed)
  Q_PROPERTY(QString locationFlag READ locationFlag NOTIFY changed)
  Q_PROPERTY(QString locationTitle READ locationTitle NOTIFY changed)
  Q_PROPERTY(QString locationSubtitle READ locationSubtitle NOTIFY changed)
  Q_PROPERTY(QString locationAccessibleName READ locationAccessibleName NOTIFY changed)
  Q_PROPERTY(bool locationMeasured READ locationMeasured NOTIFY changed)
  Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
  Q_PROPERTY(double latencyBars READ latencyBars NOTIFY changed)
  Q_PROPERTY(
      QString latencyTint READ latencyTint NOTIFY changed)  // "", "green", "yellow", "orange"

  // Synced-number card: its text, empty when no card.
  Q_PROPERTY(QString syncedNumberText READ syncedNumberText NOTIFY changed)

  // Primary button.
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(QString primarySymbol READ primarySymbol NOTIFY changed)
  Q_PROPERTY(bool primaryProminent READ primaryProminent NOTIFY changed)
  Q_PROPERTY(bool primaryBrandTint READ primaryBrandTint NOTIFY changed)
  Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
  Q_PROPERTY(QString primaryHint READ primaryHint NOTIFY changed)

  // The one-time prompts.
  Q_PROPERTY(bool showsKillSwitchOffer READ showsKillSwitchOffer NOTIFY changed)
  Q_PROPERTY(bool showsUpdateNotice READ showsUpdateNotice NOTIFY changed)

  // The live usage card's model.
  Q_PROPERTY(QObject* usage READ usage CONSTANT)

  // Presentation: the system level the looks are chosen for, and reduced motion.
  Q_PROPERTY(int systemMajor READ systemMajor WRITE setSystemMajor NOTIFY changed)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY changed)

 public:
  // `secrets` is the account store's keychain, where "Not Now" on the synced number is kept.
  ContentViewModel(TunnelController& tunnel, AccountStore& account, SecretStore& secrets,
                   app::AppClock& clock, Defaults locationDefaults, QObject* parent = nullptr);
  ~ContentViewModel() override;

  LocationStore& locations() { return locations_; }
  LatencyProbe& probe() { return probe_; }
  const HomeActions& actions() const { return actions_; }

  bool showLocations() const { return showLocations_; }
  bool showSettings() const { return showSettings_; }
  bool showAccount() const { return showAccount_; }
  void setShowLocations(bool on);
  void setShowSettings(bool on);
  void setShowAccount(bool on);
  bool needsVPNPermission() const;

  QString phase() const;
  bool tunnelOn() const;

  QString heroTitle() const;
  QString heroSubtitle() const;
  QString heroAccessibleName() const;
  QString heroSymbol() const;
  QString heroColor() const;
  bool heroPulse() const;
  bool heroBreathe() const;
  bool heroNumericTransition() const;
  QDateTime connectedSince() const;
  QString transportName() const;
  // The connected time as "H:MM:SS" at the clock's now; the view asks once a second.
  Q_INVOKABLE QString elapsedText() const;

  QString backdropTint() const;
  bool backdropMesh() const;
  bool backdropAnimated() const;

  bool hasFailure() const;
  QString failureTitle() const;
  QString failureMessage() const;
  QString failureCode() const;
  QString failureActionTitle() const;
  QString failureActionSymbol() const;

  bool showsNoLocations() const;
  bool locationAutomatic() const;
  QString locationFlag() const;
  QString locationTitle() const;
  QString locationSubtitle() const;
  QString locationAccessibleName() const;
  bool locationMeasured() const;
  QString latencyText() const;
  double latencyBars() const;
  QString latencyTint() const;

  QString syncedNumberText() const;

  QString primaryTitle() const;
  QString primarySymbol() const;
  bool primaryProminent() const;
  bool primaryBrandTint() const;
  bool primaryEnabled() const;
  QString primaryHint() const;

  bool showsKillSwitchOffer() const;
  bool showsUpdateNotice() const;

  QObject* usage() const;

  int systemMajor() const { return systemMajor_; }
  void setSystemMajor(int major);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);

  // The picker's choice: a relay id, or none for "Fastest Location".
  void selectLocation(const std::optional<QString>& relayId);

  // The primary button (and the failure card's "Try Again").
  Q_INVOKABLE void connect();
  Q_INVOKABLE void followFastest();
  Q_INVOKABLE void selectRelay(const QString& relayId) { selectLocation(relayId); }
  Q_INVOKABLE void selectFastest() { selectLocation(std::nullopt); }
  Q_INVOKABLE void dismissFailure();
  Q_INVOKABLE void runFailureAction();
  Q_INVOKABLE void switchToSyncedNumber();
  Q_INVOKABLE void dismissSyncedNumber();
  Q_INVOKABLE void retryDirectory();
  Q_INVOKABLE void acceptKillSwitch();
  Q_INVOKABLE void declineKillSwitch();
  Q_INVOKABLE void closeUpdateNotice();

 Q_SIGNALS:
  void changed();
  void sheetsChanged();

 private:
  struct Observers;

  void prune();

  TunnelController& tunnel_;
  AccountStore& account_;
  SecretStore& secrets_;
  app::AppClock& clock_;
  LocationStore locations_;
  LatencyProbe probe_;
  HomeActions actions_;
  std::unique_ptr<SessionUsageModel> usage_;
  std::unique_ptr<Observers> observers_;
  bool showLocations_ = false;
  bool showSettings_ = false;
  bool showAccount_ = false;
  int systemMajor_;
  bool reduceMotion_ = false;
};

}  // namespace veskar
