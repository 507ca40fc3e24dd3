// The application's one owner of the VPN profile and driver of the tunnel service: connect and
// disconnect, settings and messages to the running tunnel, the profile queue, the shown snapshot,
// the hand-over of secrets and the kill-switch protection. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/home/latency_probe.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/published.h"
#include "app/runtime/task.h"
#include "app/secrets/tunnel_secrets_watch.h"
#include "app/tunnel/disconnect_sequence.h"
#include "app/tunnel/tunnel_error_text.h"
#include "app/tunnel/tunnel_manager.h"
#include "shared/darwin_notification.h"
#include "shared/session_usage.h"
#include "shared/system_vpn_status.h"
#include "shared/tunnel_app_message.h"
#include "shared/tunnel_secrets_outbox.h"
#include "shared/tunnel_snapshot.h"

namespace veskar {

// What the connect path needs of the system-extension activator: the service active, or why not.
class SystemExtensionInstaller {
 public:
  virtual ~SystemExtensionInstaller() = default;
  virtual QCoro::Task<std::optional<AppError>> activate() = 0;
};

class TunnelController final : public QObject {
  Q_OBJECT
 public:
  // Seconds: a connect still pending this long after the status turned connecting is re-checked
  // (just past the display's stall limit of 15 s).
  static constexpr double stallRecheckAfter = 15.5;
  // Seconds a burst of secrets changes is gathered into one delivery.
  static constexpr double secretsDeliveryDelay = 0.3;
  // Seconds before a protection check runs again after the status was invalid.
  static constexpr double protectionRecheckAfter = 2;
  // Seconds the disconnect's queued changes wait for an earlier change.
  static constexpr double disconnectQueueLimit = 60;
  // Seconds after the application's own start in which a failed report ends on-demand.
  static constexpr double recentStartWindow = 30;
  // Failure codes that always end automatic reconnection.
  static const std::vector<std::string>& reconnectEndingCodes();

  TunnelController(TunnelService& service, app::AppClock& clock, QObject* parent = nullptr);
  ~TunnelController() override;

  // Published state the screens read.
  app::Published<std::vector<std::string>> relays;
  // The latency probe's endpoint per relay id, from the same relays document.
  app::Published<std::map<QString, ProbeTarget>> probeTargets;
  app::Published<TunnelSnapshot> snapshot;
  app::Published<std::optional<std::string>> lastError;
  app::Published<bool> showsKillSwitchOffer{false};
  app::Published<bool> showsUpdateNotice{false};
  app::Published<bool> autoReconnectOff{false};
  app::Published<std::string> relayId;
  app::Published<bool> killSwitch{false};
  app::Published<bool> excludeLocalNetworks{true};
  app::Published<bool> needsVPNPermission{false};
  app::Published<bool> disconnecting{false};

  // Set by the application object.
  SystemExtensionInstaller* systemExtension = nullptr;
  std::shared_ptr<TunnelSecretsWatch> secrets;
  // The account service's base URL written into the profile; nothing removes the key.
  std::optional<std::string> apiBaseURL;

  // Connect and disconnect.
  QCoro::Task<> toggle();
  QCoro::Task<> disconnect();
  ValueDictionary startOptions();
  void stopTunnel();

  // Settings and messages.
  QCoro::Task<> selectRelay(std::string relay);
  void relaysChanged(const Bytes& json);
  void issuerKeysChanged(const Bytes& json);
  void updateRelays(const Bytes& json);
  QCoro::Task<std::optional<SessionUsage>> sessionUsage();
  void prefetchOnActivate();
  QCoro::Task<> enableAutoReconnect();
  QCoro::Task<bool> setOnDemandQueued(bool on, std::optional<double> timeLimit);
  void sendKillSwitch();

  // The profile.
  QCoro::Task<> loadProfile();
  QCoro::Task<> queueProfileChange(std::optional<double> timeLimit,
                                   std::function<QCoro::Task<>()> operation);
  QCoro::Task<std::optional<ne::Error>> reloadStoredProfile();
  QCoro::Task<std::optional<ne::Error>> saveProfile(bool connecting,
                                                    std::optional<bool> sessionExpected = {});
  QCoro::Task<bool> setOnDemand(bool on);
  void updateAutoReconnectOff();

  // State and the shown snapshot.
  void refresh();
  static TunnelSnapshot launchSnapshot();
  void checkBuildChange();
  void requestSnapshot();
  void reconcileDisplay(const TunnelSnapshot& report);
  void handleFailedReport();
  std::optional<SystemVPNStatus> systemStatus() const;

  // Secrets delivery.
  void startSecretsDelivery();
  void secretsChanged(bool tokensDropped);
  void deliverSecrets();

  // Kill-switch protection and restarts.
  void checkProtection();
  QCoro::Task<> syncProtection(bool restartAllowed);
  QCoro::Task<> applyPendingRestart();
  QCoro::Task<bool> restartIfActive();

  // Inspection (tests, diagnostics).
  const std::shared_ptr<TunnelManager>& manager() const { return manager_; }
  bool managerIsStored() const { return managerIsStored_; }
  bool profileLoaded() const { return profileLoaded_; }
  const TunnelSecretsOutbox& secretsOutbox() const { return secretsOutbox_; }
  const TunnelSnapshot& reported() const { return reported_; }
  std::optional<Date> startedAt() const { return startedAt_; }
  std::optional<Date> connectingSince() const { return connectingSince_; }

 private:
  void observeSettings();
  void onSnapshotChanged(const TunnelSnapshot& previous);
  void offerKillSwitchIfDue();
  QCoro::Task<> connectPath();
  QCoro::Task<std::optional<ne::Error>> saveProfileForConnect();
  QCoro::Task<> saveProfileQuietly();
  void saveProfileQuietlyLater();
  QCoro::Task<bool> saveProfileOrRevert(std::function<void()> revert);
  QCoro::Task<std::optional<ne::Error>> saveProfileOnce(bool connecting, bool sessionExpected);
  QCoro::Task<> settingChanged(bool restart, std::function<void()> revert);
  QCoro::Task<bool> setOnDemandOnce(bool on);
  void trackConnecting(bool connecting);
  void applySnapshotReply(const std::optional<Bytes>& reply);
  QCoro::Task<> attemptSecretsDelivery();
  void applySecretsReceipt(const TunnelSecretsReceipt& receipt, const TunnelSecretsUpdate& update);
  QCoro::Task<> clearOnlyStart(TunnelSecretsUpdate update, Bytes json);
  void scheduleProtectionRecheck();
  QCoro::Task<> restartTunnel(std::shared_ptr<bool> result);
  QCoro::Task<> prepareProfileForStart();
  void sendMessage(const TunnelAppMessage& message);
  bool sessionRunning() const;
  ne::Status status() const;
  static std::vector<std::string> relayIds(const Bytes& json, bool* decoded);

  TunnelService& service_;
  app::AppClock& clock_;
  std::shared_ptr<TunnelManager> manager_;
  bool profileLoaded_ = false;
  bool managerIsStored_ = false;
  bool settingWithoutSaving_ = false;
  std::optional<app::TaskHandle> profileTail_;
  std::optional<Bytes> relaysJSON_;
  std::optional<Bytes> issuerKeysJSON_;
  TunnelSecretsOutbox secretsOutbox_{false};
  std::optional<app::TaskHandle> secretsDelivery_;
  std::uint64_t clearStartTried_ = 0;
  TunnelSnapshot reported_;
  std::optional<Date> startedAt_;
  std::optional<Date> connectingSince_;
  std::optional<app::TaskHandle> stallCheck_;
  std::optional<app::TaskHandle> protectionCheck_;
  std::optional<app::TaskHandle> protectionRecheck_;
  std::unique_ptr<DarwinObserver> observer_;
};

}  // namespace veskar
