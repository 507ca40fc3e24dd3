// The packet tunnel provider: turns the session manager's start into a tunnel session - secrets,
// start back-off, first-unlock wait, configuration, start tokens, the core, network settings,
// packets, app messages, usage - and tears it down again. All state lives on its serial queue.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/core_interface.h"
#include "extension/memory_gauge.h"
#include "extension/packet_counts.h"
#include "extension/token_source.h"
#include "extension/tunnel_configuration.h"
#include "extension/tunnel_core.h"
#include "platform/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/ne/provider.h"
#include "platform/net/memory_footprint.h"
#include "platform/net/memory_pressure.h"
#include "platform/net/network_path.h"
#include "platform/net/packet_flow.h"
#include "platform/net/path_monitor.h"
#include "platform/net/protect_socket.h"
#include "platform/net/tunnel_network_settings.h"
#include "shared/spare_token_policy.h"
#include "shared/start_origin.h"
#include "shared/system_keychain_secrets.h"
#include "shared/token_cache.h"
#include "shared/tunnel_secrets.h"
#include "shared/tunnel_snapshot.h"

namespace veskar {

class PacketTunnelProvider : public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  static constexpr const char* queueLabel = "com.veskar.ios.tunnel.core";
  static constexpr const char* logSubsystem = "com.veskar.ios.tunnel";
  static constexpr const char* logCategory = "core";
  // Stored tokens taken at a start.
  static constexpr std::size_t startTokensFromStore = 3;
  static constexpr double settingsAnswerTimeout = 10;
  static constexpr double clearStartHold = 8;
  static constexpr double usageEvery = 60;
  static constexpr std::uint32_t allTokens = 4294967295u;

  // What the provider is given besides its host; tests pass fakes for each.
  struct Environment {
    std::shared_ptr<dispatch::Queue> queue;        // the provider's serial queue
    std::shared_ptr<keychain::Keychain> keychain;  // the system keychain
    std::shared_ptr<TokenCache> tokenCache;        // spare tokens, over that keychain
    std::shared_ptr<TokenSource> tokens;           // the token client
    TunnelCoreFactory makeCore;                    // the session's core
    std::function<std::unique_ptr<net::PathMonitor>()> makePathMonitor;
    std::function<std::unique_ptr<net::MemoryPressureSource>()> makePressureSource;
    net::FootprintReader footprint;
    net::SocketProtector protect;
    std::shared_ptr<const Clock> clock;  // wall clock
    bool runningAsRoot = true;
  };

  enum class SettingsState { none, applying, applied, failed };

  static std::shared_ptr<PacketTunnelProvider> make(ne::ProviderHost& host, Environment env);
  ~PacketTunnelProvider();

  // Entry points (ne::Provider's, through the handle below).
  void startTunnel(std::optional<ValueDictionary> options, ne::StartCompletion completion);
  void stopTunnel(ne::StopReason reason, ne::Completion completion);
  void handleAppMessage(Bytes message, ne::MessageReply reply);
  void sleep(ne::Completion completion);

  // The system-facing settings that the core's settings become (exposed for tests).
  static net::TunnelNetworkSettings buildTunnelSettings(const NetworkSettings& settings,
                                                        const log::Logger* log = nullptr);
  // The refusal reason of a failed settings application.
  static std::string settingsRefusedReason(const std::string& domain, std::int64_t code);

  // Read-only views for tests (on the queue).
  const TunnelSnapshot& latest() const { return latest_; }
  SettingsState settingsState() const { return settingsState_; }
  bool killSwitchOn() const { return killSwitchOn_; }
  const std::string& relayId() const { return relayId_; }
  PacketCounts::Totals packetTotals() const { return packetCounts_->totals(); }

  class Hooks;
  class FlowSink;

 private:
  PacketTunnelProvider(ne::ProviderHost& host, Environment env);

  using Pending = std::pair<std::shared_ptr<dispatch::WorkItem>, ne::StartCompletion>;
  // What the start entry settled before the hop onto the queue.
  struct StartRequest {
    std::optional<ValueDictionary> options;
    StartOrigin origin = StartOrigin::system;
    std::string relay;
    bool relayGiven = false;  // by the options or the profile, not the shared setting
  };

  // Start (on the queue unless said otherwise).
  double startBackoff(Date now) const;
  SystemKeychainSecrets::Applied applySecrets(const TunnelSecretsUpdate& update);
  void publishBackoffSnapshot(TunnelSnapshot snapshot);
  void refuseAfterBackoff(double wait, ne::StartCompletion completion);
  void waitForFirstUnlock(int attempt, dispatch::Time startedAt,
                          std::shared_ptr<const StartRequest> request,
                          ne::StartCompletion completion);
  void startCore(const StartRequest& request, ne::StartCompletion completion);
  void finishStart(std::optional<ne::Error> error);
  void holdClearStart(ne::StartCompletion completion);
  void endClearStart();
  void startUsageTimer();
  void startPathMonitor();
  void dropPathMonitor();

  // Tokens.
  void tokenDecision();
  void requestStartTokens();
  void tokenWaitElapsed(const std::shared_ptr<TunnelCore>& core);
  void connectIfPossible(const std::shared_ptr<TunnelCore>& core);
  void tokenAnswered(const std::shared_ptr<TunnelCore>& core, TokenSource::Outcome outcome);
  void noteAccountRefusal(const TokenSource::Outcome& outcome);
  void failStart(const std::string& reason);
  void refillTokens();
  void refillAnswered(const std::shared_ptr<TunnelCore>& core, TokenSource::Outcome outcome);
  void endStoredSession(const std::string& reason);
  void bankSpareTokens(std::uint32_t keep);
  std::optional<std::string> credentialNow() const;
  std::vector<IssuerKeyInfo> issuerKeys() const;

  // Messages, sleep, stop.
  void handleMessage(const Bytes& message, const ne::MessageReply& reply);
  bool switchRelay(const std::string& relay);
  void endSessionForClearedSecrets();
  void tearDown(ne::Completion completion);
  void usageTick();
  void recordUsage(const SessionUsage& usage);

  // Settings.
  void applyNetworkSettings(std::optional<NetworkSettings> settings);
  void networkSettingsAnswered(std::uint64_t attempt, std::optional<ne::Error> error,
                               dispatch::Time answeredAt);
  void failTunnel(const std::string& reason);
  void scheduleSettingsRetry();

  // Core states.
  void coreStateChanged(const CoreState& state, bool mustBlockTraffic);
  TunnelSnapshot snapshotFor(const CoreState& state, bool mustBlockTraffic) const;
  bool storedTokensFailed(const std::string& reason);
  bool retryFailedStart(const std::string& reason, const TunnelSnapshot& failed);
  void retryAnswered(const std::shared_ptr<TunnelCore>& core, TokenSource::Outcome outcome,
                     TunnelSnapshot failed, std::string reason);
  void failureStands(const TunnelSnapshot& failed, const std::string& reason);
  void scheduleBlockRetry();

  // Packets and paths.
  void attachPacketFlow();
  void readPackets(net::PacketBatch batch);
  void askForPackets();
  void pathUpdated(const net::NetworkPath& path);

  // Helpers.
  std::optional<ValueDictionary> providerConfiguration() const;
  void publish(TunnelSnapshot snapshot);
  TunnelSnapshot failedSnapshot(const std::string& reason) const;
  void countStartFailure();
  Date now() const { return env_.clock->now(); }
  std::shared_ptr<dispatch::WorkItem> later(double seconds,
                                            std::function<void(PacketTunnelProvider&)> body);
  void onQueue(std::function<void(PacketTunnelProvider&)> body);

  ne::ProviderHost& host_;
  Environment env_;
  dispatch::Queue& coreQueue_;

  std::shared_ptr<MemoryGauge::Watch> memoryWatch_;
  std::shared_ptr<PacketCounts> packetCounts_;
  log::Logger log_;
  std::shared_ptr<TunnelCore> core_;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<FlowSink> sink_;
  std::unique_ptr<net::PathMonitor> pathMonitor_;
  std::optional<net::NetworkPath> lastPath_;
  ne::StartCompletion pendingStart_;
  bool flowAttached_ = false;
  SettingsState settingsState_ = SettingsState::none;
  std::optional<TunnelSnapshot> heldConnected_;
  bool settingsHandedOver_ = false;
  std::uint64_t settingsAttempt_ = 0;
  std::optional<TokenSource::Outcome> tokenOutcome_;
  bool startRetried_ = false;
  std::shared_ptr<dispatch::WorkItem> settingsRetry_;
  double settingsRetryDelay_ = 0;
  bool killSwitchOn_ = true;
  std::string relayId_;
  bool connectIssued_ = false;
  std::set<std::string> wireGuardRelays_;
  std::optional<Pending> pendingRefusal_;
  std::shared_ptr<dispatch::WorkItem> blockRetry_;
  double blockRetryDelay_ = 0;
  TunnelSnapshot latest_ = TunnelSnapshot::idle();
  std::optional<SessionUsage> finalUsage_;
  std::string usageSession_;
  Date usageSessionStart_;
  std::unique_ptr<dispatch::TimerSource> usageTimer_;
  bool startFromStore_ = false;
  bool storeFallbackUsed_ = false;
  dispatch::Time startClock_;
  std::optional<std::string> startCredential_;
  SpareTokenPolicy spare_{std::nullopt};
  std::optional<Pending> unlockWait_;
  std::optional<Pending> clearStart_;
  // Set by the teardown: the host is gone once the stop completes, so late blocks do nothing.
  bool stopped_ = false;
};

// The ne::Provider the session manager holds; it owns the provider and forwards to it.
std::unique_ptr<ne::Provider> make_packet_tunnel_provider(ne::ProviderHost& host,
                                                          PacketTunnelProvider::Environment env);

}  // namespace veskar
