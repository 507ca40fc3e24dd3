// Session lifecycle: connecting -> connected (-> reasserting) -> disconnecting -> disconnected.
#include "platform/ne/session_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace veskar::ne {

// Runs at most one session per profile kind as a state machine on one queue. start() creates host
// and provider and registers the session; startCompleted(), providerCancelled() and stopSession()
// move it on. A refused start or a stop leads to release(), which removes the network settings,
// and then to released(), which drops the session and looks for the next start. Provider callbacks
// hop onto the queue and check there that the manager and the session still exist. The session
// maps have no lock, so the manager's methods have to run on that queue.
struct SessionManager::Session {
  uid_t owner = 0;
  std::string id;
  ProfileKind kind = ProfileKind::packetTunnel;
  Status status = Status::connecting;
  std::optional<Error> lastError;
  // Declared before the provider and so destroyed after it, because the provider was made with a
  // reference to this host.
  std::unique_ptr<Host> host;
  std::unique_ptr<Provider> provider;
  // Set by the first start completion, or by the stop completion, after which a late start
  // completion is ignored.
  bool startDone = false;
  // Set by stopSession(). From then on the stop completion leads to release(), not the start
  // completion.
  bool stopRequested = false;
  // Set by release(). A refused start gets there with stopRequested still false, which is why
  // stopSession() tests both flags.
  bool releasing = false;
  bool onDemandStart = false;
  // The owner's start that came while the system's on-demand attempt ran: it runs next should
  // that attempt fail (its options may carry what the provider lacked).
  std::optional<std::optional<ValueDictionary>> ownerStart;
  // Replies the provider still owes; answered with nothing when it goes first.
  std::map<std::uint64_t, MessageDone> replies;
  // Not reused within a session, so a late reply cannot be matched to another message.
  std::uint64_t nextReply = 0;
};

// What the provider sees of the system. Calls may come from any thread; everything that touches
// the session hops onto the manager's queue.
class SessionManager::Host final : public ProviderHost {
 public:
  Host(SessionManager& manager, std::weak_ptr<Session> session, Profile profile)
      : manager_(manager),
        session_(std::move(session)),
        profile_(std::move(profile)),
        alive_(manager.alive_) {}

  // Returns a copy made under the lock, since setProfile() may replace the profile while a
  // provider thread reads it.
  Profile profile() const override {
    std::lock_guard lock(mutex_);
    return profile_;
  }
  void setProfile(Profile p) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(p);
  }

  void setTunnelNetworkSettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                                std::function<void(std::optional<Error>)> completion) override {
    // Touches no session state, so it goes to the network without hop(). release() makes the same
    // call with nullptr.
    manager_.network_.applySettings(std::move(settings), std::move(completion));
  }
  net::PacketFlow& packetFlow() override { return manager_.network_.packetFlow(); }

  void setReasserting(bool reasserting) override {
    hop([reasserting](SessionManager& m, const std::shared_ptr<Session>& s) {
      if (s->stopRequested || !s->startDone) return;
      Status next = reasserting ? Status::reasserting : Status::connected;
      // Saying the same thing twice publishes nothing: setReasserting(false) while connected ends
      // here.
      if (s->status == next) return;
      s->status = next;
      m.publish(*s);
    });
  }

  void cancelTunnelWithError(std::optional<Error> error) override {
    hop([error = std::move(error)](SessionManager& m, const std::shared_ptr<Session>& s) {
      m.providerCancelled(s, error);
    });
  }

 private:
  template <class F>
  void hop(F f) {
    std::weak_ptr<bool> alive = alive_;
    manager_.queue_.async([alive, session = session_, &m = manager_, f = std::move(f)] {
      // Checked on the queue and before the session, because m is a plain reference that is of no
      // use once the manager is gone.
      if (!alive.lock()) return;
      if (auto s = session.lock()) f(m, s);
    });
  }

  SessionManager& manager_;
  // Weak because the session owns this host; a strong pointer would keep both alive for good.
  std::weak_ptr<Session> session_;
  mutable std::mutex mutex_;
  Profile profile_;
  std::weak_ptr<bool> alive_;
};

namespace {

const char* status_name(Status s) {
  switch (s) {
    case Status::invalid:
      return "invalid";
    case Status::disconnected:
      return "disconnected";
    case Status::connecting:
      return "connecting";
    case Status::connected:
      return "connected";
    case Status::reasserting:
      return "reasserting";
    case Status::disconnecting:
      return "disconnecting";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler with
  // that warning on points out an enumerator without a name.
  return "?";
}

}  // namespace

SessionManager::SessionManager(dispatch::Queue& queue, ProfileStore& store,
                               const ProviderRegistry& providers, SessionNetwork& network)
    : queue_(queue), store_(store), providers_(providers), network_(network) {}

SessionManager::~SessionManager() {
  *alive_ = false;
  // The callbacks test whether lock() succeeds, not the value, so this reset is what turns them
  // away.
  alive_.reset();
  if (onDemandRetry_) onDemandRetry_->cancel();
}

// Looks across all uids, which is what limits a kind to one session on the whole machine. A
// session that is ending still counts until released() erases it.
std::shared_ptr<SessionManager::Session> SessionManager::active(ProfileKind kind) const {
  for (const auto& [key, s] : sessions_) {
    if (s->kind == kind) return s;
  }
  return nullptr;
}

std::shared_ptr<SessionManager::Session> SessionManager::find(uid_t owner,
                                                              const std::string& profile) const {
  auto it = sessions_.find(Key(owner, profile));
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::publish(const Session& session) {
  log_.info("session " + session.id + ": " + status_name(session.status));
  if (observer_)
    observer_(session.owner, session.id, SessionStatus{session.status, session.lastError});
}

// Answers an error only for a refusal made here; a failure of the provider comes later through
// startCompleted(). An empty answer does not prove that a session was started, since a start that
// is ignored or kept for later gives the same. Refusals come before the session is registered, so
// they publish nothing.
std::optional<Error> SessionManager::start(uid_t owner, const std::string& id,
                                           std::optional<ValueDictionary> options) {
  auto profile = store_.find(owner, id);
  if (!profile) return vpn_error(VPNErrorCode::configurationInvalid, "no such profile");
  if (!profile->isEnabled) {
    return vpn_error(VPNErrorCode::configurationDisabled, "the profile is disabled");
  }
  const ProviderFactory* factory = providers_.find(profile->kind);
  if (!profile->protocolConfiguration || factory == nullptr) {
    return vpn_error(VPNErrorCode::configurationInvalid, "no provider for this profile");
  }
  if (auto running = active(profile->kind)) {
    if (running->owner == owner && running->id == id && running->onDemandStart &&
        running->status != Status::connected && !running->stopRequested) {
      log_.info("start of " + id + " kept: the on-demand start of it has not connected yet");
      // Sets the outer optional even when there are no options, so released() can tell a waiting
      // start from none. A further start replaces these options with its own.
      running->ownerStart = std::move(options);
      return std::nullopt;
    }
    log_.info("start of " + id + " ignored: session " + running->id + " runs");
    return std::nullopt;
  }
  auto session = std::make_shared<Session>();
  session->owner = owner;
  session->id = id;
  session->kind = profile->kind;
  // Made first because the factory needs a reference to it. It holds its own copy of the profile,
  // which profilesChanged() keeps current.
  session->host = std::make_unique<Host>(*this, session, *profile);
  session->provider = (*factory)(*session->host);
  if (!session->provider) {
    return vpn_error(VPNErrorCode::configurationInvalid, "the provider could not be created");
  }
  // Otherwise status() would show an old error after this run has ended without one.
  lastErrors_.erase(Key(owner, id));
  // Has to come before refreshKillSwitch(), which takes the mode from the registered session.
  sessions_[Key(owner, id)] = session;
  // The block goes up before the provider can connect.
  refreshKillSwitch();
  publish(*session);

  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Session> weak = session;
  // Atomic because completions may come from any thread; a second call is dropped before it
  // reaches the queue.
  auto once = std::make_shared<std::atomic<bool>>(false);
  session->provider->startTunnel(std::move(options),
                                 [this, alive, weak, once](std::optional<Error> error) {
                                   if (once->exchange(true)) return;
                                   // Queued even when the provider answers inside startTunnel(),
                                   // so start() returns before startCompleted() runs.
                                   // evaluateOnDemand() relies on that to mark the session as an
                                   // on-demand one in time.
                                   queue_.async([this, alive, weak, error = std::move(error)] {
                                     if (!alive.lock()) return;
                                     if (auto s = weak.lock()) startCompleted(s, error);
                                   });
                                 });
  return std::nullopt;
}

void SessionManager::startCompleted(const std::shared_ptr<Session>& s, std::optional<Error> error) {
  if (s->startDone) return;
  s->startDone = true;
  // A stop that came first owns the end of the session.
  if (s->stopRequested) return;
  if (error) {
    log_.info("session " + s->id + ": start refused by the provider");
    s->lastError = std::move(error);
    s->status = Status::disconnecting;
    publish(*s);
    // The provider never ran, so stopTunnel() is not called and the clean-up follows directly.
    release(s);
    return;
  }
  s->status = Status::connected;
  // A connection ends the back-off, so a later on-demand attempt begins with a fresh entry.
  onDemand_.erase(Key(s->owner, s->id));
  publish(*s);
}

void SessionManager::providerCancelled(const std::shared_ptr<Session>& s,
                                       std::optional<Error> error) {
  // A cancel that comes during a stop is dropped together with its error.
  if (s->stopRequested || s->releasing) return;
  if (error) s->lastError = std::move(error);
  stopSession(s, s->lastError ? StopReason::providerFailed : StopReason::none);
}

void SessionManager::stop(uid_t owner, const std::string& profile, StopReason reason) {
  if (auto s = find(owner, profile)) stopSession(s, reason);
}

void SessionManager::stopSession(const std::shared_ptr<Session>& s, StopReason reason) {
  if (s->stopRequested || s->releasing) return;
  // Set before anything is called, so that a second stop or a start completion still to come finds
  // this stop under way. The provider can be told to stop before its start has completed.
  s->stopRequested = true;
  s->status = Status::disconnecting;
  publish(*s);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Session> weak = s;
  auto once = std::make_shared<std::atomic<bool>>(false);
  s->provider->stopTunnel(reason, [this, alive, weak, once] {
    if (once->exchange(true)) return;
    queue_.async([this, alive, weak] {
      if (!alive.lock()) return;
      if (auto s = weak.lock()) {
        s->startDone = true;
        release(s);
      }
    });
  });
}

// Removes what the provider left of its network settings, then lets it go.
void SessionManager::release(const std::shared_ptr<Session>& s) {
  if (s->releasing) return;
  s->releasing = true;
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Session> weak = s;
  // A failure here is only logged. The session has to end all the same, or it would block its
  // kind.
  network_.applySettings(nullptr, [this, alive, weak](std::optional<Error> error) {
    queue_.async([this, alive, weak, error] {
      if (!alive.lock()) return;
      if (error)
        log_.warn("network settings not removed: " + error->domain + " " +
                  std::to_string(error->code));
      if (auto s = weak.lock()) released(s);
    });
  });
}

void SessionManager::released(const std::shared_ptr<Session>& s) {
  // The provider goes before the host it refers to.
  s->provider.reset();
  s->host.reset();
  for (auto& [n, reply] : s->replies) reply(std::optional<Bytes>());
  s->replies.clear();
  Key key(s->owner, s->id);
  // Must precede the calls to start() and evaluateOnDemand() below, which would otherwise still
  // find this session running.
  sessions_.erase(key);
  bool exists = store_.find(s->owner, s->id).has_value();
  if (s->ownerStart && exists && !s->stopRequested) {
    // In place of the failed system attempt, the owner's own start.
    log_.info("session " + s->id + ": on-demand start failed, the owner's start follows");
    auto options = std::move(*s->ownerStart);
    s->ownerStart.reset();
    auto refused = start(s->owner, s->id, std::move(options));
    // The new session has taken over the key and published its own status. It also keeps sessions_
    // from being empty, so those waiting for idle go on waiting.
    if (!refused) return;
    s->lastError = std::move(refused);
  }
  if (s->lastError) lastErrors_[key] = *s->lastError;
  s->status = exists ? Status::disconnected : Status::invalid;
  publish(*s);
  if (s->lastError) {
    auto& t = onDemand_[key];
    // The doubled gap takes effect one attempt later, because notBefore was set when this attempt
    // began. With a gap of 5, an attempt at 0 allows the next at 5; the failure makes the gap 10,
    // so the attempt at 5 holds back the one after it until 15, if the maximum permits.
    t.gap = std::min(t.gap * 2, kOnDemandThrottleMaxSeconds);
  }
  refreshKillSwitch();
  if (sessions_.empty()) {
    // Moved out first, so that a callback that calls stopAll() again adds to a fresh list and not
    // to the one being walked.
    auto waiters = std::move(idleWaiters_);
    idleWaiters_.clear();
    for (auto& w : waiters) w();
  }
  evaluateOnDemand();
}

SessionStatus SessionManager::status(uid_t owner, const std::string& profile) {
  // The session goes before the store: a profile removed while its session is stopping shows as
  // disconnecting, not yet as invalid.
  if (auto s = find(owner, profile)) return SessionStatus{s->status, s->lastError};
  if (!store_.find(owner, profile)) return SessionStatus{Status::invalid, std::nullopt};
  auto it = lastErrors_.find(Key(owner, profile));
  return SessionStatus{Status::disconnected,
                       it == lastErrors_.end() ? std::nullopt : std::optional<Error>(it->second)};
}

void SessionManager::sendMessage(uid_t owner, const std::string& profile, Bytes message,
                                 MessageDone done) {
  auto s = find(owner, profile);
  // The provider is already null while released() answers the open replies, with the session still
  // in the map. A message sent from such a callback is refused here.
  if (!s || !s->provider) {
    done(err(control_error(ControlErrorCode::notRunning, "no provider runs for this profile")));
    return;
  }
  auto n = s->nextReply++;
  // Entered before the provider is called, so released() can answer it whatever the provider does.
  s->replies.emplace(n, std::move(done));
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Session> weak = s;
  auto once = std::make_shared<std::atomic<bool>>(false);
  s->provider->handleAppMessage(std::move(message),
                                [this, alive, weak, once, n](std::optional<Bytes> reply) {
                                  if (once->exchange(true)) return;
                                  queue_.async([alive, weak, n, reply = std::move(reply)] {
                                    if (!alive.lock()) return;
                                    auto s = weak.lock();
                                    if (!s) return;
                                    auto it = s->replies.find(n);
                                    if (it == s->replies.end()) return;
                                    auto done = std::move(it->second);
                                    // Erased before done() runs, since that callback may send the
                                    // next message and change the map.
                                    s->replies.erase(it);
                                    done(reply);
                                  });
                                });
}

void SessionManager::profilesChanged(uid_t owner) {
  // A copy, because stopSession() calls the observer and the provider while the loop is running.
  std::vector<std::shared_ptr<Session>> mine;
  for (const auto& [key, s] : sessions_) {
    if (s->owner == owner) mine.push_back(s);
  }
  for (const auto& s : mine) {
    auto profile = store_.find(owner, s->id);
    if (!profile) {
      stopSession(s, StopReason::configurationRemoved);
    } else if (!profile->isEnabled) {
      stopSession(s, StopReason::configurationDisabled);
    } else if (s->host) {
      // Has to happen before refreshKillSwitch() below, which reads the mode from the host's copy.
      s->host->setProfile(*profile);
    }
  }
  // Forget errors of profiles that are gone.
  for (auto it = lastErrors_.begin(); it != lastErrors_.end();) {
    if (it->first.first == owner && !store_.find(owner, it->first.second)) {
      it = lastErrors_.erase(it);
    } else {
      ++it;
    }
  }
  refreshKillSwitch();
  evaluateOnDemand();
}

void SessionManager::refreshKillSwitch() {
  std::optional<KillSwitchMode> mode;
  // A packet tunnel session decides alone, even when its profile asks for no blocking; stored
  // profiles count only when there is none.
  if (auto s = active(ProfileKind::packetTunnel); s && s->host) {
    auto p = s->host->profile();
    if (p.protocolConfiguration && p.protocolConfiguration->includeAllNetworks) {
      mode = KillSwitchMode{p.protocolConfiguration->excludeLocalNetworks};
    }
  } else {
    // With no session an enabled profile that includes all networks still blocks: traffic
    // must not leave outside the tunnel between sessions.
    for (uid_t uid : store_.owners()) {
      auto list = store_.load(uid, ProfileKind::packetTunnel);
      if (!list) continue;
      for (const auto& p : *list) {
        if (!p.isEnabled || !p.protocolConfiguration ||
            !p.protocolConfiguration->includeAllNetworks) {
          continue;
        }
        bool allow = p.protocolConfiguration->excludeLocalNetworks;
        // Local networks stay reachable only if all blocking profiles allow them: true followed by
        // false gives false, in whatever order they come.
        mode = KillSwitchMode{mode ? mode->allowLocalNetworks && allow : allow};
      }
    }
  }
  // killSwitch_ is empty until the first call, so the first result is passed on even when it is
  // "off".
  if (killSwitch_ && *killSwitch_ == mode) return;
  killSwitch_ = mode;
  log_.info(mode ? (mode->allowLocalNetworks ? "kill switch: on, local networks allowed"
                                             : "kill switch: on")
                 : "kill switch: off");
  network_.setKillSwitch(mode);
}

void SessionManager::pathChanged(const net::NetworkPath& path) {
  const bool satisfied = path.status == net::PathStatus::satisfied;
  // Compares with the previous path, which is therefore replaced only afterwards. The first
  // satisfied path counts as new.
  const bool newWayOut = satisfied && (!path_ || path_->status != net::PathStatus::satisfied ||
                                       net::way_out_changed(*path_, path));
  path_ = path;
  if (newWayOut && !onDemand_.empty()) {
    log_.info("on-demand: a new way out, trying again at once");
    // Drops the grown gaps as well as the waiting times.
    onDemand_.clear();
  }
  evaluateOnDemand();
}

void SessionManager::evaluateOnDemand() {
  // Only packet tunnels are started on demand, so a running transparent proxy does not hold this
  // back.
  if (!path_ || path_->status != net::PathStatus::satisfied || active(ProfileKind::packetTunnel)) {
    return;
  }
  auto now = queue_.now();
  std::optional<dispatch::Time> retryAt;
  for (uid_t uid : store_.owners()) {
    auto list = store_.load(uid, ProfileKind::packetTunnel);
    if (!list) continue;
    for (const auto& p : *list) {
      if (!wants_on_demand_connect(p)) continue;
      Key key(uid, p.identifier);
      auto& throttle = onDemand_[key];
      if (throttle.notBefore > now) {
        if (!retryAt || throttle.notBefore < *retryAt) retryAt = throttle.notBefore;
        continue;
      }
      // Set before start(), so that a refused start has to wait as well. The loop then goes on to
      // the next profile.
      throttle.notBefore = now + dispatch::seconds(throttle.gap);
      log_.info("on-demand: starting " + p.identifier);
      if (!start(uid, p.identifier, std::nullopt)) {
        if (auto s = find(uid, p.identifier)) s->onDemandStart = true;
        return;  // one session at a time
      }
    }
  }
  // Reached only when nothing was started. retryAt is the earliest waiting time: entries due in 4
  // and 9 seconds give a timer of 4. The previous timer is cancelled so that one remains.
  if (retryAt) {
    if (onDemandRetry_) onDemandRetry_->cancel();
    std::weak_ptr<bool> alive = alive_;
    onDemandRetry_ = queue_.after(*retryAt - now, [this, alive] {
      if (alive.lock()) evaluateOnDemand();
    });
  }
}

void SessionManager::sleep(std::function<void()> done) {
  std::vector<std::shared_ptr<Session>> running;
  for (const auto& [key, s] : sessions_) {
    // A provider that is already stopping is not asked, so it cannot delay done().
    if (s->provider && !s->stopRequested) running.push_back(s);
  }
  if (running.empty()) {
    done();
    return;
  }
  // Counts all providers before the first is asked, because the default sleep() completes at once.
  // The count goes down only on the queue and needs no atomic.
  auto left = std::make_shared<std::size_t>(running.size());
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  std::weak_ptr<bool> alive = alive_;
  for (const auto& s : running) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    s->provider->sleep([this, alive, left, finish, once] {
      if (once->exchange(true)) return;
      queue_.async([alive, left, finish] {
        if (!alive.lock()) return;
        if (--*left == 0) (*finish)();
      });
    });
  }
}

void SessionManager::wake() {
  for (const auto& [key, s] : sessions_) {
    if (s->provider && !s->stopRequested) s->provider->wake();
  }
}

void SessionManager::stopAll(StopReason reason, std::function<void()> done) {
  if (sessions_.empty()) {
    done();
    return;
  }
  // Added before the stops begin; released() calls it when the last session is gone. Sessions
  // already stopping are passed over by stopSession() but are waited for too.
  idleWaiters_.push_back(std::move(done));
  std::vector<std::shared_ptr<Session>> all;
  for (const auto& [key, s] : sessions_) all.push_back(s);
  for (const auto& s : all) stopSession(s, reason);
}

}  // namespace veskar::ne
