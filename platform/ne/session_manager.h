// Sessions of the tunnel service: starts and stops providers for profiles, keeps each profile's
// status (0-5) and last error, routes application messages, honours on-demand rules, passes sleep
// and wake on, and keeps the kill switch as the profiles ask. One session per kind at a time.
// Every call but the constructor runs on the manager's queue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/log.h"
#include "platform/ne/error.h"
#include "platform/ne/profile_store.h"
#include "platform/ne/provider.h"
#include "platform/ne/session_network.h"
#include "platform/net/network_path.h"
#include "platform/result.h"

namespace veskar::ne {

// Least time between two on-demand starts of one profile; doubles while they keep failing, up to
// a minute, so that a relay that comes back is used again within a minute. A new way out (another
// network) starts again at once.
inline constexpr double kOnDemandThrottleSeconds = 10;
inline constexpr double kOnDemandThrottleMaxSeconds = 60;

class SessionManager {
 public:
  using StatusObserver =
      std::function<void(uid_t owner, const std::string& profile, const SessionStatus& status)>;
  using MessageDone = std::function<void(Result<std::optional<Bytes>, Error>)>;

  SessionManager(dispatch::Queue& queue, ProfileStore& store, const ProviderRegistry& providers,
                 SessionNetwork& network);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void setStatusObserver(StatusObserver observer) { observer_ = std::move(observer); }

  // Starts the uid's profile. Refused at once with the VPN error domain's code 1 (no such
  // profile, no protocol, no provider for its kind) or 2 (profile disabled). A start while a
  // session of the same kind runs is ignored. Options go to this start's provider only.
  std::optional<Error> start(uid_t owner, const std::string& profile,
                             std::optional<ValueDictionary> options);
  // Nothing runs: nothing to do.
  void stop(uid_t owner, const std::string& profile, StopReason reason);
  SessionStatus status(uid_t owner, const std::string& profile);
  // To the provider of the profile's session, also while it stops; `done` runs exactly once.
  void sendMessage(uid_t owner, const std::string& profile, Bytes message, MessageDone done);

  // After a save or removal of the uid's profiles: a removed or disabled profile's session is
  // stopped (reasons 10 and 9), a running one sees the new copy, the kill switch and on-demand
  // are evaluated again.
  void profilesChanged(uid_t owner);
  // The network path changed. A satisfied path that leaves the machine another way than the last
  // one (net::way_out_changed) lifts the on-demand throttle.
  void pathChanged(const net::NetworkPath& path);
  // The machine is about to sleep: every running provider's sleep, then `done`.
  void sleep(std::function<void()> done);
  void wake();
  // Stops every session with `reason`; `done` once all providers are released.
  void stopAll(StopReason reason, std::function<void()> done);
  // Sets the kill switch from the profiles (also at daemon start, so that it fails closed).
  void refreshKillSwitch();
  // Profiles of each kind with a session (status other than disconnected/invalid).
  bool idle() const { return sessions_.empty(); }

  struct Session;

 private:
  using Key = std::pair<uid_t, std::string>;
  class Host;

  void publish(const Session& session);
  void startCompleted(const std::shared_ptr<Session>& session, std::optional<Error> error);
  void providerCancelled(const std::shared_ptr<Session>& session, std::optional<Error> error);
  void stopSession(const std::shared_ptr<Session>& session, StopReason reason);
  void release(const std::shared_ptr<Session>& session);
  void released(const std::shared_ptr<Session>& session);
  void evaluateOnDemand();
  std::shared_ptr<Session> active(ProfileKind kind) const;
  std::shared_ptr<Session> find(uid_t owner, const std::string& profile) const;

  dispatch::Queue& queue_;
  ProfileStore& store_;
  const ProviderRegistry& providers_;
  SessionNetwork& network_;
  StatusObserver observer_;
  log::Logger log_{"com.veskar.tunneld", "sessions"};

  std::map<Key, std::shared_ptr<Session>> sessions_;
  std::map<Key, Error> lastErrors_;
  std::vector<std::function<void()>> idleWaiters_;
  std::optional<std::optional<KillSwitchMode>> killSwitch_;
  std::optional<net::NetworkPath> path_;
  struct Throttle {
    dispatch::Time notBefore{};
    double gap = kOnDemandThrottleSeconds;
  };
  std::map<Key, Throttle> onDemand_;
  std::shared_ptr<dispatch::WorkItem> onDemandRetry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar::ne
