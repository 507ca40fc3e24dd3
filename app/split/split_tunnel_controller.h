// The application's owner of per-app split tunnelling: the user's choice (on or off, the mode,
// the apps) kept in the standard defaults, and the transparent-proxy profile kept in step with it,
// with the VPN's state and with the kill switch. Restarts a proxy that stops by itself a few
// times, pushes policy changes to a running one, and publishes a status. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "app/runtime/app_clock.h"
#include "app/runtime/published.h"
#include "app/runtime/task.h"
#include "app/tunnel/tunnel_service.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "shared/split_tunnel_policy.h"
#include "shared/tunnel_snapshot.h"

namespace veskar {

class TunnelController;

class SplitTunnelController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(int status READ statusValue NOTIFY changed)
 public:
  enum class Status {
    off,                  // off or no apps; no proxy profile exists
    waitingForVPN,        // wanted, but the VPN is not connected; the proxy is stopped
    active,               // the proxy was started or given the current policy
    blockedByKillSwitch,  // wanted, but the kill switch is on; the proxy is stopped
    failed,               // setting the proxy up failed, or it stopped by itself too often
  };

  // The stored record under "splitTunnel": {"enabled","mode","apps"}, all required.
  struct Saved {
    bool enabled = false;
    SplitTunnelMode mode = SplitTunnelMode::exceptSelected;
    std::vector<SplitTunnelApp> apps;
    bool operator==(const Saved&) const = default;
    Bytes encoded() const;
    static std::optional<Saved> decode(std::span<const std::uint8_t> bytes);
  };

  static constexpr const char* defaultsKey = "splitTunnel";
  static constexpr const char* profileDescription = "VESKAR Split Tunneling";
  static constexpr const char* serverAddress = "VESKAR";
  // Seconds per restart already made: the proxy comes back 2, 4 and 6 s after it stopped.
  static constexpr double restartStep = 2;
  // Unexpected stops restarted before giving up until the VPN reconnects.
  static constexpr int restartLimit = 3;

  SplitTunnelController(Defaults defaults, TunnelService& service, app::AppClock& clock,
                        QObject* parent = nullptr);
  ~SplitTunnelController() override;

  // Published state; the screens write through the setters below, which save.
  app::Published<bool> enabled{false};
  app::Published<SplitTunnelMode> mode{SplitTunnelMode::exceptSelected};
  app::Published<std::vector<SplitTunnelApp>> apps;
  app::Published<Status> status{Status::off};

  // Checks a picked app (SplitTunnelApp.fromBundle by default); tests may replace it.
  std::function<std::optional<SplitTunnelApp>(const std::string& path)> checkBundle;

  void setEnabled(bool on);
  void setMode(SplitTunnelMode next);
  void setApps(std::vector<SplitTunnelApp> next);

  // Follows the tunnel's connected phase and kill switch (both delivered at once, so binding
  // runs the first sync).
  void bind(TunnelController& tunnel);
  // The same over the two published values (`owner`, when given, guards their lifetime).
  void bind(app::Published<TunnelSnapshot>& snapshot, app::Published<bool>& killSwitch,
            QObject* owner = nullptr);
  void save();
  // Adds the picked apps whose check passes; the number refused.
  QCoro::Task<int> addApps(std::vector<std::string> paths);
  void remove(const SplitTunnelApp& app);

  void requestSync();
  // One sync (the serialised runs go through requestSync).
  QCoro::Task<> sync();
  // The proxy's session went down without being asked to.
  void proxyStopped();

  // Inspection.
  bool isEnabled() const { return enabled.get(); }
  int statusValue() const { return static_cast<int>(status.get()); }
  bool vpnConnected() const { return vpnConnected_; }
  bool killSwitch() const { return killSwitch_; }
  int restarts() const { return restarts_; }
  const std::optional<SplitTunnelPolicy>& applied() const { return applied_; }
  bool syncing() const { return syncing_; }
  // The profile the stop watch follows (empty when none).
  const std::string& watchedProfile() const { return watched_; }

 Q_SIGNALS:
  void changed();

 private:
  SplitTunnelPolicy policy() const;
  void setStatus(Status next);
  void fail(const std::string& description, bool clearApplied = true);
  void watch(const std::string& identifier);
  void connectedChanged(bool connected);
  void killSwitchChanged(bool on);

  Defaults defaults_;
  TunnelService& service_;
  app::AppClock& clock_;
  log::Logger log_;
  bool vpnConnected_ = false;
  bool killSwitch_ = false;
  std::vector<std::function<void()>> subscriptions_;
  std::optional<SplitTunnelPolicy> applied_;
  bool syncing_ = false;
  bool syncAgain_ = false;
  int restarts_ = 0;
  std::string watched_;
  QMetaObject::Connection proxyObserver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar
