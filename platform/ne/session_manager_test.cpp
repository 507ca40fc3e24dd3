// The session manager with a scripted provider on the manual clock: statuses, refusals, stops
// that wait for the provider, messages, profile changes, the kill switch, on-demand and sleep.
#include "platform/ne/session_manager.h"

#include <gtest/gtest.h>

#include "platform/dispatch/manual_clock.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/temp_dir.h"

namespace veskar::ne {
namespace {

using testing::FakeProviderLog;
using testing::FakeSessionNetwork;

// Runs one manager per test against a store in a temporary directory, a fake provider and a fake
// network, all on a clock that moves only when told. A test calls the manager, drains the queue
// with run(), then compares three records: what the observer saw, what the provider log kept and
// what the network was asked for. Switching off autoStart, autoStop or echoMessages holds the
// provider's completion or reply in the log, and the test fires it later to play out an awkward
// order.
constexpr uid_t kUser = 1000;

// A satisfied path over one wired interface with this address.
net::NetworkPath wired(const char* address = "192.168.1.5") {
  net::NetworkPath path;
  path.status = net::PathStatus::satisfied;
  net::PathInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.type = net::InterfaceType::wired;
  eth.addresses = {{*IpAddress::parse(address), 24}};
  path.interfaces = {eth};
  return path;
}

// Relies on a default path not being satisfied; the on-demand tests expect no start from it.
net::NetworkPath unsatisfied() {
  return {};
}

struct Seen {
  uid_t owner;
  std::string profile;
  SessionStatus status;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest()
      : queue_("com.veskar.test.sessions", clock_),
        store_(tmp_ / "profiles"),
        log_(std::make_shared<FakeProviderLog>()) {
    // Only packet tunnels get a factory; the refusal test needs transparentProxy to have none.
    providers_.add(ProfileKind::packetTunnel, testing::fake_provider_factory(log_));
    manager_ = std::make_unique<SessionManager>(queue_, store_, providers_, network_);
    manager_->setStatusObserver([this](uid_t owner, const std::string& id, const SessionStatus& s) {
      seen_.push_back({owner, id, s});
    });
  }

  Profile save(bool enabled = true, bool onDemand = false, bool includeAll = false,
               uid_t owner = kUser) {
    Profile p;
    p.isEnabled = enabled;
    p.isOnDemandEnabled = onDemand;
    // One default rule is enough for the on-demand tests: it lets the wired path start the
    // profile.
    if (onDemand) p.onDemandRules = {OnDemandRule{}};
    TunnelProtocol proto;
    proto.providerBundleIdentifier = "com.veskar.ios.tunnel";
    // This is what asks for the kill switch; excludeLocalNetworks stays at its default, which
    // yields KillSwitchMode{false}.
    proto.includeAllNetworks = includeAll;
    p.protocolConfiguration = proto;
    auto saved = store_.save(owner, p);
    EXPECT_TRUE(saved);
    return *saved;
  }

  std::vector<Status> statuses() const {
    std::vector<Status> out;
    for (const auto& s : seen_) out.push_back(s.status.status);
    return out;
  }
  // Drains work that is due without moving on to later timers; the back-off test still measures a
  // full 10 seconds after it.
  void run() { clock_.run_until_idle(); }

  dispatch::ManualClock clock_;
  dispatch::ManualQueue queue_;
  // Comes before store_, whose path is built from it during initialisation.
  veskar::testing::TempDir tmp_;
  ProfileStore store_;
  ProviderRegistry providers_;
  FakeSessionNetwork network_;
  std::shared_ptr<FakeProviderLog> log_;
  // Declared after the queue, store, registry and network it is built on, so it is destroyed
  // before them.
  std::unique_ptr<SessionManager> manager_;
  std::vector<Seen> seen_;
};

TEST_F(SessionManagerTest, StartGoesConnectingThenConnectedWithItsOwnOptions) {
  auto p = save();
  ValueDictionary options;
  options["veskar.startedBy"] = Value("app");
  options["killSwitch"] = Value(true);
  // start() returns an error or nothing, so EXPECT_FALSE means accepted; whether it connects is
  // checked after run().
  EXPECT_FALSE(manager_->start(kUser, p.identifier, options));
  run();
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::connecting, Status::connected}));
  ASSERT_EQ(log_->startOptions.size(), 1u);
  EXPECT_EQ(log_->startOptions[0], options);
  EXPECT_EQ(manager_->status(kUser, p.identifier).status, Status::connected);
  EXPECT_EQ(seen_[0].owner, kUser);
  EXPECT_EQ(seen_[0].profile, p.identifier);

  // A second start, of the same or another profile, is ignored: no provider, no options.
  auto other = save();
  EXPECT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  EXPECT_FALSE(manager_->start(kUser, other.identifier, options));
  run();
  // Ignored starts return no error either, so the provider count is what proves that nothing
  // began.
  EXPECT_EQ(log_->created, 1);
  EXPECT_EQ(log_->startOptions.size(), 1u);
  EXPECT_EQ(manager_->status(kUser, other.identifier).status, Status::disconnected);
}

TEST_F(SessionManagerTest, StartsRefusedAtOnceCarryTheirVpnErrorCodes) {
  auto disabled = save(false);
  Profile bare;
  bare.isEnabled = true;
  auto noProtocol = *store_.save(kUser, bare);
  auto proxy = save();
  proxy.kind = ProfileKind::transparentProxy;
  // Back to the state of an unsaved profile, so that the next save adds one instead of changing
  // the packet tunnel profile.
  proxy.identifier.clear();
  proxy.revision = 0;
  proxy = *store_.save(kUser, proxy);  // no proxy provider registered
  // Belongs to uid 1001 while kUser asks for it: profiles are looked up by owner and identifier
  // together, so the code is that of an unknown one.
  auto theirs = save(true, false, false, 1001);
  struct Row {
    const char* name;
    std::string id;
    std::int64_t code;
  } rows[] = {
      {"no such profile", "nope", 1},
      {"another uid's profile", theirs.identifier, 1},
      {"disabled", disabled.identifier, 2},
      {"no protocol", noProtocol.identifier, 1},
      {"no provider for the kind", proxy.identifier, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = manager_->start(kUser, row.id, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kVPNErrorDomain);
    EXPECT_EQ(e->code, row.code);
  }
  run();
  // Refusals come before a provider is made or a status published, so the observer hears nothing.
  EXPECT_EQ(log_->created, 0);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(SessionManagerTest, AStartRefusedByTheProviderEndsDisconnectedWithTheErrorKept) {
  auto p = save();
  // The provider reports this when started, so start() itself still accepts and the failure
  // arrives through the status.
  log_->startError = vpn_error(VPNErrorCode::connectionFailed, "no_relays");
  EXPECT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  EXPECT_EQ(statuses(),
            (std::vector<Status>{Status::connecting, Status::disconnecting, Status::disconnected}));
  auto status = manager_->status(kUser, p.identifier);
  EXPECT_EQ(status.status, Status::disconnected);
  ASSERT_TRUE(status.lastDisconnectError);
  EXPECT_EQ(status.lastDisconnectError->description, "no_relays");
  EXPECT_EQ(seen_.back().status.lastDisconnectError, status.lastDisconnectError);
  EXPECT_EQ(log_->destroyed, 1);
  // A provider whose start failed is released without being asked to stop.
  EXPECT_TRUE(log_->stopReasons.empty());
  // The next start begins without the old error.
  log_->startError.reset();
  EXPECT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  EXPECT_FALSE(manager_->status(kUser, p.identifier).lastDisconnectError);
}

TEST_F(SessionManagerTest, StopWaitsForTheProviderWhichStillAnswersMessagesUntilReleased) {
  auto p = save();
  ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  log_->autoStop = false;
  manager_->stop(kUser, p.identifier, StopReason::userInitiated);
  run();
  EXPECT_EQ(manager_->status(kUser, p.identifier).status, Status::disconnecting);
  EXPECT_EQ(log_->stopReasons, (std::vector<StopReason>{StopReason::userInitiated}));
  EXPECT_EQ(log_->destroyed, 0);

  // Three layers: the outer optional says whether done ran, the Result whether the message was
  // accepted, the inner optional whether the provider gave a reply.
  std::optional<Result<std::optional<Bytes>, Error>> answer;
  manager_->sendMessage(kUser, p.identifier, Bytes{'h', 'i'},
                        [&](Result<std::optional<Bytes>, Error> r) { answer = std::move(r); });
  run();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (Bytes{'h', 'i'}));

  // A reply the provider still owes when it goes is answered with nothing, once.
  log_->echoMessages = false;
  // A count instead of a flag, so that a second call caused by the late reply would show as 2.
  int owed = 0;
  manager_->sendMessage(kUser, p.identifier, Bytes{'x'},
                        [&](Result<std::optional<Bytes>, Error> r) {
                          ++owed;
                          // Success without bytes: a release does not turn an unanswered message
                          // into an error.
                          EXPECT_TRUE(r && !r.value());
                        });
  run();
  EXPECT_EQ(owed, 0);
  log_->heldStop();
  run();
  EXPECT_EQ(owed, 1);
  log_->heldReplies.at(0)(Bytes{'l', 'a', 't', 'e'});  // too late: dropped
  run();
  EXPECT_EQ(owed, 1);
  EXPECT_EQ(log_->destroyed, 1);
  EXPECT_EQ(statuses().back(), Status::disconnected);

  // With nothing running a message is refused.
  manager_->sendMessage(
      kUser, p.identifier, Bytes{'x'}, [&](Result<std::optional<Bytes>, Error> r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, static_cast<std::int64_t>(ControlErrorCode::notRunning));
      });
}

TEST_F(SessionManagerTest, AStopDuringTheStartEndsItAndTheLateStartCompletionIsIgnored) {
  auto p = save();
  log_->autoStart = false;
  ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  manager_->stop(kUser, p.identifier, StopReason::userInitiated);
  run();
  EXPECT_EQ(statuses(),
            (std::vector<Status>{Status::connecting, Status::disconnecting, Status::disconnected}));
  // Completes the start of a session that is already gone; if it were honoured, connected would
  // appear as a fourth status.
  log_->heldStart(std::nullopt);
  run();
  EXPECT_EQ(statuses().back(), Status::disconnected);
  EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(SessionManagerTest, ProfileChangesStopWithTheirReasonsAndProviderCancelKeepsItsError) {
  struct Row {
    const char* name;
    std::function<void(Profile&)> change;  // empty = remove
    StopReason reason;
    Status after;
  } rows[] = {
      {"disabled", [](Profile& p) { p.isEnabled = false; }, StopReason::configurationDisabled,
       Status::disconnected},
      {"removed", nullptr, StopReason::configurationRemoved, Status::invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_->stopReasons.clear();
    auto p = save();
    ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
    run();
    if (row.change) {
      row.change(p);
      ASSERT_TRUE(store_.save(kUser, p));
    } else {
      ASSERT_TRUE(store_.remove(kUser, p.identifier));
    }
    manager_->profilesChanged(kUser);
    run();
    EXPECT_EQ(log_->stopReasons, (std::vector<StopReason>{row.reason}));
    // A disabled profile is still stored and reads disconnected; a removed one reads invalid.
    EXPECT_EQ(manager_->status(kUser, p.identifier).status, row.after);
  }

  auto p = save();
  ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  // host is the manager's side as the provider sees it, so here the test speaks for the provider.
  log_->host->setReasserting(true);
  run();
  EXPECT_EQ(manager_->status(kUser, p.identifier).status, Status::reasserting);
  log_->host->cancelTunnelWithError(vpn_error(VPNErrorCode::connectionFailed, "token_quota"));
  run();
  EXPECT_EQ(log_->stopReasons.back(), StopReason::providerFailed);
  auto status = manager_->status(kUser, p.identifier);
  EXPECT_EQ(status.status, Status::disconnected);
  ASSERT_TRUE(status.lastDisconnectError);
  EXPECT_EQ(status.lastDisconnectError->description, "token_quota");
}

TEST_F(SessionManagerTest, KillSwitchGoesUpBeforeConnectingAndStaysWhileTheProfileAsksForIt) {
  // No profile is stored yet, so entry 0 is an explicit lift; entry 1 follows from the save.
  manager_->refreshKillSwitch();
  auto p = save(true, false, true);
  manager_->profilesChanged(kUser);
  // No run() before this: both calls reach the network before they return.
  ASSERT_EQ(network_.killSwitch.size(), 2u);
  EXPECT_FALSE(network_.killSwitch[0]);
  EXPECT_EQ(network_.killSwitch[1], KillSwitchMode{false});

  ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  manager_->stop(kUser, p.identifier, StopReason::userInitiated);
  run();
  EXPECT_EQ(network_.killSwitch.size(), 2u);                      // kept throughout
  EXPECT_EQ(network_.settingsCalls, (std::vector<bool>{false}));  // settings cleared at release

  p = *store_.find(kUser, p.identifier);
  // Becomes allowLocalNetworks, so the mode goes from {false} to {true} and has to be sent again.
  p.protocolConfiguration->excludeLocalNetworks = true;
  p = *store_.save(kUser, p);
  manager_->profilesChanged(kUser);
  EXPECT_EQ(network_.killSwitch.back(), KillSwitchMode{true});
  p.protocolConfiguration->includeAllNetworks = false;
  ASSERT_TRUE(store_.save(kUser, p));
  manager_->profilesChanged(kUser);
  // Tests the optional itself: no mode at all, which lifts the block, as opposed to
  // KillSwitchMode{false}, which keeps it up.
  EXPECT_FALSE(network_.killSwitch.back());
}

TEST_F(SessionManagerTest, OnDemandStartsOnASatisfiedPathOnceWithoutOptionsAndIsThrottled) {
  auto p = save(true, true);
  save(true, false);  // no on-demand: never started by the system
  manager_->pathChanged(unsatisfied());
  run();
  EXPECT_EQ(log_->created, 0);

  manager_->pathChanged(wired());
  manager_->pathChanged(wired());
  run();
  EXPECT_EQ(log_->created, 1);
  ASSERT_EQ(log_->startOptions.size(), 1u);
  EXPECT_FALSE(log_->startOptions[0]);  // a system start carries no options
  EXPECT_EQ(manager_->status(kUser, p.identifier).status, Status::connected);
}

// A session that keeps failing is started again no sooner than the throttle allows: 10, 20, 40 s,
// then every minute. A new way out (another address on the same interface) retries at once;
// our own device coming or going does not.
TEST_F(SessionManagerTest, OnDemandRetriesBackOffToAMinuteAndAtOnceOnAPathChange) {
  auto p = save(true, true);
  log_->startError = vpn_error(VPNErrorCode::connectionFailed, "x");
  manager_->pathChanged(wired());
  run();
  ASSERT_EQ(log_->created, 1);
  // Steps the clock by a second until another provider is made and returns the seconds that took;
  // 600 ends the loop if none comes.
  auto next_start_after = [&] {
    const int before = log_->created;
    int waited = 0;
    while (log_->created == before && waited < 600) {
      clock_.advance(dispatch::seconds(1));
      ++waited;
    }
    return waited;
  };
  std::vector<int> gaps;
  for (int i = 0; i < 6; ++i) gaps.push_back(next_start_after());
  // Each failure doubles the gap up to the cap: after 40 comes 80, cut to 60.
  EXPECT_EQ(gaps, (std::vector<int>{10, 20, 40, 60, 60, 60}));

  // Puts the clock 5 seconds into a 60-second gap, so no timed retry is due when the paths change
  // below.
  clock_.advance(dispatch::seconds(5));
  auto withTunnel = wired();
  net::PathInterface tun;
  tun.name = "veskar0";
  tun.index = 9;
  tun.addresses = {{*IpAddress::parse("10.64.0.2"), 32}};
  withTunnel.interfaces.push_back(tun);
  const int before = log_->created;
  manager_->pathChanged(withTunnel);
  run();
  EXPECT_EQ(log_->created, before) << "only our own device changed";
  manager_->pathChanged(wired("10.1.0.7"));
  run();
  EXPECT_EQ(log_->created, before + 1) << "another network: at once";
  EXPECT_EQ(next_start_after(), 10) << "and the back-off starts over";
  manager_->pathChanged(unsatisfied());
  run();
  // Same address as before the loss; the unsatisfied path in between is enough to lift the
  // 20-second gap now running.
  manager_->pathChanged(wired("10.1.0.7"));
  run();
  // Three starts since before: the new address, the retry 10 seconds later and the network's
  // return.
  EXPECT_EQ(log_->created, before + 3) << "the network back: at once";
}

TEST_F(SessionManagerTest, AnOwnerStartDuringAnOnDemandAttemptFollowsItOnlyIfItFails) {
  for (const bool attemptFails : {true, false}) {
    SCOPED_TRACE(attemptFails ? "on-demand attempt fails" : "on-demand attempt connects");
    auto p = save(true, true);
    log_->autoStart = false;
    manager_->pathChanged(wired());
    run();
    const int created = log_->created;
    // The log spans both rounds, so the second begins with the first round's two providers already
    // counted.
    ASSERT_GE(created, 1);
    ValueDictionary options;
    options["veskar.startedBy"] = Value("app");
    EXPECT_FALSE(manager_->start(kUser, p.identifier, options));
    run();
    EXPECT_EQ(log_->created, created);  // one session at a time

    seen_.clear();
    // Set before the held completion fires, so that the owner's own start can complete by itself.
    log_->autoStart = true;
    log_->heldStart(attemptFails
                        ? std::optional<Error>(vpn_error(VPNErrorCode::connectionFailed, "x"))
                        : std::nullopt);
    run();
    EXPECT_EQ(manager_->status(kUser, p.identifier).status, Status::connected);
    EXPECT_EQ(log_->created, created + (attemptFails ? 1 : 0));
    // If the attempt connects, the owner's options are dropped and the last entry is the system
    // start's empty one.
    EXPECT_EQ(log_->startOptions.back(),
              attemptFails ? std::optional<ValueDictionary>(options) : std::nullopt);
    // The owner never sees the system's attempt end as a disconnection.
    for (const auto& seen : seen_) EXPECT_NE(seen.status.status, Status::disconnected);

    manager_->stop(kUser, p.identifier, StopReason::userInitiated);
    // Removed before the queue runs, so that on-demand cannot start this profile again in the next
    // round.
    ASSERT_TRUE(store_.remove(kUser, p.identifier));
    run();
  }
}

TEST_F(SessionManagerTest, SleepReachesRunningProvidersAndStopAllReleasesThem) {
  bool slept = false;
  manager_->sleep([&] { slept = true; });
  EXPECT_TRUE(slept);  // nothing runs: at once
  auto p = save();
  ASSERT_FALSE(manager_->start(kUser, p.identifier, std::nullopt));
  run();
  slept = false;
  manager_->sleep([&] { slept = true; });
  run();
  EXPECT_TRUE(slept);
  // No run() before the checks: wake() reaches the provider before it returns.
  manager_->wake();
  EXPECT_EQ(log_->sleeps, 1);
  EXPECT_EQ(log_->wakes, 1);

  bool stopped = false;
  manager_->stopAll(StopReason::providerDisabled, [&] { stopped = true; });
  run();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(manager_->idle());
  EXPECT_EQ(log_->stopReasons, (std::vector<StopReason>{StopReason::providerDisabled}));
}

}  // namespace
}  // namespace veskar::ne
