// The tunnel controller against an in-process tunnel service and a hand-moved clock.
#include "app/tunnel/tunnel_controller.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/runtime/app_defaults.h"
#include "app/secrets/memory_store.h"
#include "app/testing/fake_tunnel_service.h"
#include "platform/info.h"
#include "platform/log.h"
#include "shared/testing/shared_container.h"
#include "shared/tunnel_app_message.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using testing::FakeTunnelService;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The order counts: se-1 comes first, and the tests that begin with no usable stored choice expect
// it to become the selected relay.
const Bytes kRelays =
    bytes(R"([{"relayId":"se-1","endpoints":[]},{"relayId":"de-2","endpoints":[]}])");

// Puts one controller over a fake service whose stored profiles, like the shared defaults, outlive
// it, so a test can build a second controller and see what a relaunch would find. The time-driven
// parts move only when a test advances the clock.
class ControllerTest : public testing::SharedContainerTest {
 protected:
  void SetUp() override {
    SharedContainerTest::SetUp();
    // Lines of other subsystems are left out because several tests compare the complete list of
    // lines under a prefix. The sink captures this fixture, so TearDown has to take it away again.
    log::set_sink([this](const log::Record& record) {
      if (record.subsystem == "com.veskar.ios") logLines.push_back(record.message);
    });
    // Goes through a lambda so that each answer reads tunnelSnapshot and storeSecrets as they are
    // when the message arrives. A test can change them midway, or set the provider to null for a
    // tunnel that never answers.
    service.provider = [this](const FakeTunnelService::Message& sent) { return answer(sent); };
  }
  void TearDown() override {
    // The controller goes first, while the service and clock it holds by reference, the log sink
    // and the shared container are still there.
    controller.reset();
    log::set_sink({});
    SharedContainerTest::TearDown();
  }

  // The running tunnel's answers: its snapshot, and a stored receipt for secrets.
  TunnelService::Reply answer(const FakeTunnelService::Message& sent) {
    auto message = TunnelAppMessage::decode(sent.data);
    if (!message) return std::optional<Bytes>();
    // Secrets are looked at before the snapshot request, so a message carrying both would get only
    // the receipt. The receipt echoes the generation of the update it answers, which lets the
    // controller tell which delivery was confirmed.
    if (message->secrets) {
      return std::optional<Bytes>(
          bytes(TunnelSecretsReceipt{message->secrets->generation, storeSecrets}.encode()));
    }
    if (message->snapshot) return std::optional<Bytes>(bytes(tunnelSnapshot.encode()));
    // Other messages, such as a kill-switch change or a relay choice, get an answer without data.
    // They are still recorded by the service and can be counted through messageKinds.
    return std::optional<Bytes>();
  }

  TunnelController& make() {
    // The new controller is built before the old one is destroyed, so for a moment both share the
    // service and clock. A reference returned by an earlier call is dangling afterwards.
    controller = std::make_unique<TunnelController>(service, clock);
    return *controller;
  }

  // Starts the body as a task and runs what is due at the present clock time. It returns even if
  // the body is still waiting for a later time, so a test of slow work must advance the clock
  // itself before it checks the result.
  template <class F>
  void run(F body) {
    app::spawn([body](app::CancelToken) -> QCoro::Task<> { co_await body(); });
    clock.advance(0);
  }

  // Connects through the profile the first toggle creates; its identifier.
  std::string connectNew(TunnelController& tunnel) {
    // The relays have to come before the toggle, because a connect without them shows an error and
    // creates no session.
    tunnel.relaysChanged(kRelays);
    run([&] { return tunnel.toggle(); });
    const std::string id = tunnel.manager()->profile.identifier;
    // The start alone leaves the session pending; the test plays the system's part and reports it
    // connected.
    service.setStatus(id, ne::Status::connected);
    return id;
  }

  // Lists the parts of the sent messages in sending order. A message with two parts adds two
  // entries, and one that does not decode adds none, so the length is not always the number of
  // messages.
  std::vector<std::string> messageKinds() const {
    std::vector<std::string> kinds;
    for (const auto& sent : service.messages) {
      auto message = TunnelAppMessage::decode(sent.data);
      if (!message) continue;
      if (message->secrets) kinds.push_back("secrets");
      if (message->snapshot) kinds.push_back("snapshot");
      if (message->killSwitch) kinds.push_back("killSwitch");
      if (message->relayId) kinds.push_back("relayId");
      if (message->stats) kinds.push_back("stats");
      if (message->prefetchTokens) kinds.push_back("prefetchTokens");
    }
    return kinds;
  }

  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const auto& line : logLines) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test that does not scan the rest.
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Declared before the service, which is constructed with a reference to it and must be destroyed
  // first.
  app::ManualAppClock clock;
  FakeTunnelService service{clock};
  std::unique_ptr<TunnelController> controller;
  std::vector<std::string> logLines;
  TunnelSnapshot tunnelSnapshot;
  bool storeSecrets = true;
};

TEST_F(ControllerTest, ConnectCreatesTheProfileAndStartsWithTheAppsOptions) {
  auto store = std::make_shared<MemoryStore>();
  // Only the device item is stored, so the update decoded at the end must carry wgDevice and no
  // tokenCredential.
  ASSERT_TRUE(store->write(bytes(R"({"privateKey":"x"})"), SecretItem::wgDevice));
  auto& tunnel = make();
  tunnel.secrets = TunnelSecretsWatch::create(store);
  tunnel.startSecretsDelivery();
  // Set by hand so that the later check proves a successful connect clears it, and not merely that
  // it was never raised.
  tunnel.needsVPNPermission = true;
  run([&] { return tunnel.loadProfile(); });
  tunnel.relaysChanged(kRelays);
  EXPECT_EQ(tunnel.relayId.get(), "se-1");  // the stored choice was not among the relays

  run([&] { return tunnel.toggle(); });

  ASSERT_EQ(service.storedProfiles().size(), 1u);
  const ne::Profile& saved = service.storedProfiles()[0];
  EXPECT_TRUE(saved.isEnabled);
  EXPECT_TRUE(saved.isOnDemandEnabled);
  EXPECT_EQ(saved.onDemandRules, (std::vector<ne::OnDemandRule>{ne::OnDemandRule{}}));
  ASSERT_TRUE(saved.protocolConfiguration);
  EXPECT_EQ(saved.protocolConfiguration->providerBundleIdentifier, "com.veskar.ios.tunnel");
  // The relays document is kept in the profile byte for byte, which is what lets a later launch
  // read it back before a new document arrives.
  EXPECT_EQ(saved.protocolConfiguration->providerConfiguration.at("relays"), Value(kRelays));
  EXPECT_TRUE(tunnel.managerIsStored());
  EXPECT_FALSE(tunnel.needsVPNPermission.get());
  EXPECT_EQ(tunnel.lastError.get(), std::nullopt);

  ASSERT_EQ(service.starts.size(), 1u);
  const auto& options = *service.starts[0].options;
  EXPECT_EQ(options.at("relayId"), Value("se-1"));
  EXPECT_EQ(options.at("killSwitch"), Value(false));
  EXPECT_EQ(options.at("veskar.startedBy"), Value("app"));
  ASSERT_TRUE(options.contains("veskar.secrets"));
  auto update = TunnelSecretsUpdate::decode(*options.at("veskar.secrets").asData());
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->wgDevice);
  EXPECT_FALSE(update->tokenCredential);
  EXPECT_EQ(VESKARShared::relayId(), "se-1");
}

// The second controller is never given a relays document. Its targets can come only from the copy
// that the first controller's toggle saved into the profile, and they stay empty until loadProfile
// has read it.
TEST_F(ControllerTest, ProbeTargetsFollowTheRelaysDocumentAndTheStoredProfile) {
  const Bytes relaysWithEndpoint = bytes(
      R"([{"relayId":"se-1","endpoints":[{"transport":"masque_h2","host":"h","port":443}]}])");
  const std::map<QString, ProbeTarget> expected = {{"se-1", {"h", 443}}};
  auto& tunnel = make();
  run([&] { return tunnel.loadProfile(); });
  tunnel.relaysChanged(relaysWithEndpoint);
  EXPECT_EQ(tunnel.probeTargets.get(), expected);
  run([&] { return tunnel.toggle(); });
  ASSERT_EQ(service.storedProfiles().size(), 1u);

  auto& relaunched = make();
  EXPECT_TRUE(relaunched.probeTargets.get().empty());
  run([&] { return relaunched.loadProfile(); });
  EXPECT_EQ(relaunched.probeTargets.get(), expected);
}

// In the last row the device item is readable but the token item is not, and the options carry no
// secrets at all. A partial update could pass for the full state, so one unreadable item holds
// back the readable ones too.
TEST_F(ControllerTest, StartOptionsCarrySecretsOnlyWhenThereAreSome) {
  struct Row {
    const char* name;
    bool device;
    bool unreadable;
    bool carries;
  };
  for (const Row& row : {Row{"device only", true, false, true}, Row{"nothing", false, false, false},
                         Row{"unreadable", true, true, false}}) {
    auto store = std::make_shared<MemoryStore>();
    if (row.device) {
      ASSERT_TRUE(store->write(bytes("device"), SecretItem::wgDevice));
    }
    if (row.unreadable) store->unreadable.insert(SecretItem::tokenCredential);
    auto& tunnel = make();
    tunnel.secrets = TunnelSecretsWatch::create(store);
    EXPECT_EQ(tunnel.startOptions().contains("veskar.secrets"), row.carries) << row.name;
  }
}

TEST_F(ControllerTest, ConnectWithoutRelaysShowsTheTextAndStartsNothing) {
  auto& tunnel = make();
  run([&] { return tunnel.loadProfile(); });
  run([&] { return tunnel.toggle(); });
  EXPECT_EQ(tunnel.lastError.get(), "No servers are available right now. Try again in a moment.");
  EXPECT_TRUE(service.starts.empty());
  // The time of a user's start is recorded only once there is a relay to connect to, so a refused
  // toggle leaves no trace of a start.
  EXPECT_EQ(VESKARShared::userStartAt(), std::nullopt);
}

TEST_F(ControllerTest, RefusedStartAndFailedSaveShowTheirTexts) {
  struct Row {
    const char* name;
    std::optional<ne::Error> saveError;
    std::optional<ne::Error> startError;
    std::string text;
  };
  const Row rows[] = {
      {"save failed",
       ne::vpn_error(ne::VPNErrorCode::configurationReadWriteFailed),
       {},
       "The VESKAR service couldn\u2019t store the VPN configuration. Try connecting again."},
      {"user not allowed by the service",
       ne::control_error(ne::ControlErrorCode::refused, "not allowed"),
       {},
       "You\u2019re not allowed to control the VESKAR service. Ask an administrator to add you to "
       "the \u201cveskar\u201d group, then log in again."},
      {"start refused",
       {},
       ne::vpn_error(ne::VPNErrorCode::connectionFailed),
       "The connection couldn\u2019t be established. Try again or choose another location."},
      {"other domain",
       {},
       ne::control_error(ne::ControlErrorCode::unreachable, "no daemon"),
       "Something went wrong on this device. Try again."},
  };
  for (const Row& row : rows) {
    service.saveErrors.clear();
    // Each queued error is used up by one save. Two are given so that a second attempt within the
    // same connect fails as well and cannot hide the text under test; a leftover one is cleared
    // before the next row.
    if (row.saveError) service.saveErrors = {*row.saveError, *row.saveError};
    if (row.startError) service.startErrors = {*row.startError};
    auto& tunnel = make();
    tunnel.relaysChanged(kRelays);
    run([&] { return tunnel.toggle(); });
    EXPECT_EQ(tunnel.lastError.get(), row.text) << row.name;
  }
}

TEST_F(ControllerTest, QueuedProfileChangesNeverInterleave) {
  auto& tunnel = make();
  std::vector<std::string> trace;
  // The name is captured by copy because the parameter is gone once this factory returns, while
  // the change may run much later. The trace is captured by reference and must outlive the queued
  // work.
  auto change = [&](std::string name) {
    return [&, name]() -> QCoro::Task<> {
      trace.push_back(name + " begins");
      co_await clock.sleep(1);
      trace.push_back(name + " ends");
    };
  };
  run([&]() -> QCoro::Task<> { co_await tunnel.queueProfileChange(std::nullopt, change("a")); });
  run([&]() -> QCoro::Task<> { co_await tunnel.queueProfileChange(std::nullopt, change("b")); });
  // The change a runs from second 0 to 1 and b from 1 to 2, so five seconds cover both. Without
  // the queue, b would begin while a still slept and the trace would read a begins, b begins.
  clock.advance(5);
  EXPECT_EQ(trace, (std::vector<std::string>{"a begins", "a ends", "b begins", "b ends"}));

  // Behind a change that never ends, a limited change runs after its limit and says so.
  trace.clear();
  run([&]() -> QCoro::Task<> {
    auto hung = [&]() -> QCoro::Task<> {
      trace.push_back("hung begins");
      co_await clock.sleep(1e9);
    };
    co_await tunnel.queueProfileChange(std::nullopt, hung);
  });
  // The limit runs from the moment of queueing. At 59 s only the hung change has begun; at 60 s
  // the wait is given up and the limited change begins, sleeps 1 s and ends at 61 s, which is
  // where the second advance stops.
  run([&]() -> QCoro::Task<> { co_await tunnel.queueProfileChange(60, change("limited")); });
  clock.advance(59);
  EXPECT_EQ(trace, (std::vector<std::string>{"hung begins"}));
  clock.advance(2);
  EXPECT_EQ(trace, (std::vector<std::string>{"hung begins", "limited begins", "limited ends"}));
  EXPECT_EQ(linesStartingWith("profile queue:"),
            (std::vector<std::string>{"profile queue: previous change timed out"}));
}

TEST_F(ControllerTest, StaleSaveIsRetriedOnce) {
  auto& tunnel = make();
  tunnel.relaysChanged(kRelays);
  run([&] { return tunnel.toggle(); });
  const std::string id = tunnel.manager()->profile.identifier;

  // Another writer moved the stored profile on: the next save meets a stale revision once.
  service.touchStored(id, [](ne::Profile& p) { p.localizedDescription = "elsewhere"; });
  service.saveErrors = {ne::vpn_error(ne::VPNErrorCode::configurationStale)};
  // Starts as an error so that the check for no error proves the save finished. Left empty, it
  // would also pass if the coroutine never got that far.
  std::optional<ne::Error> result = ne::Error{};
  run([&]() -> QCoro::Task<> { result = co_await tunnel.saveProfile(false); });
  EXPECT_EQ(result, std::nullopt);

  // Two stale answers in a row: the second is returned.
  service.saveErrors = {ne::vpn_error(ne::VPNErrorCode::configurationStale),
                        ne::vpn_error(ne::VPNErrorCode::configurationStale)};
  // The first stale answer leads to a reload and a second save, which uses up the second queued
  // error. There is no third attempt, so that error reaches the caller.
  run([&]() -> QCoro::Task<> { result = co_await tunnel.saveProfile(false); });
  ASSERT_TRUE(result);
  EXPECT_TRUE(ne::is_vpn_error(*result, ne::VPNErrorCode::configurationStale));
}

TEST_F(ControllerTest, ProtectionSyncRestartsOnlyOnTheLaunchAndDisconnectPaths) {
  ne::Profile stored;
  stored.isEnabled = true;
  stored.isOnDemandEnabled = true;
  stored.onDemandRules = {ne::OnDemandRule{}};
  stored.protocolConfiguration = ne::TunnelProtocol{};
  stored.protocolConfiguration->providerBundleIdentifier = "com.veskar.ios.tunnel";
  const std::string id = service.addStored(stored);
  // A running session is what makes the restart needed: the stored profile lacks
  // includeAllNetworks while the kill switch is on, and the session was started with the old
  // profile.
  service.setStatus(id, ne::Status::connected);
  VESKARShared::setKillSwitch(true);

  // Found at launch: saved with includeAllNetworks on, then the session is restarted.
  auto& tunnel = make();
  run([&] { return tunnel.loadProfile(); });
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "stop"), 1);
  EXPECT_EQ(service.starts.size(), 1u);

  // Changed elsewhere and found by the check that follows the reload: saved, but no restart.
  service.setStatus(id, ne::Status::connected);
  clock.advance(1);
  // Only the calls are cleared, so stops are counted from zero here while the starts still include
  // the one from launch. That is why the expected number of starts stays 1.
  service.calls.clear();
  service.touchStored(id,
                      [](ne::Profile& p) { p.protocolConfiguration->includeAllNetworks = false; });
  clock.advance(1);
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "stop"), 0);
  EXPECT_EQ(service.starts.size(), 1u);
}

// The choice and the stored flag part ways here. The controller adopts the kill switch as chosen,
// since the profile had it on, but turns includeAllNetworks off in the stored profile because no
// session is there to carry the traffic.
TEST_F(ControllerTest, BlockingProfileWithNoSessionIsWrittenOffWithoutRestart) {
  ne::Profile stored;
  stored.isEnabled = true;
  stored.protocolConfiguration = ne::TunnelProtocol{};
  stored.protocolConfiguration->providerBundleIdentifier = "com.veskar.ios.tunnel";
  stored.protocolConfiguration->includeAllNetworks = true;
  const std::string id = service.addStored(stored);
  auto& tunnel = make();
  run([&] { return tunnel.loadProfile(); });
  EXPECT_TRUE(tunnel.killSwitch.get());  // taken from the stored profile
  EXPECT_FALSE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  EXPECT_TRUE(service.starts.empty());
  EXPECT_EQ(linesStartingWith("profile: blocking"),
            (std::vector<std::string>{"profile: blocking with no session, writing it off"}));
}

TEST_F(ControllerTest, DisconnectHappyPathRunsThreeStepsAndLogsThem) {
  auto& tunnel = make();
  const std::string id = connectNew(tunnel);
  TunnelSnapshot connected;
  connected.phase = TunnelSnapshot::Phase::connected;
  // The shown snapshot is brought into line with the connected status, so the toggle finds both in
  // agreement and takes the disconnect path.
  tunnel.snapshot = connected;
  logLines.clear();

  run([&] { return tunnel.toggle(); });

  // On-demand goes off before the stop, as the system could otherwise bring the tunnel straight
  // back up. Each step takes 0 ms because the clock stands still during run, which makes the
  // durations exact.
  EXPECT_EQ(linesStartingWith("disconnect:"),
            (std::vector<std::string>{"disconnect: on-demand off done in 0 ms",
                                      "disconnect: on-demand off", "disconnect: stop done in 0 ms",
                                      "disconnect: wait for down done in 0 ms"}));
  EXPECT_FALSE(service.stored(id)->isOnDemandEnabled);
  EXPECT_TRUE(service.stored(id)->isEnabled);
  EXPECT_EQ(service.status(id), ne::Status::disconnected);
  EXPECT_FALSE(tunnel.disconnecting.get());
  EXPECT_EQ(tunnel.lastError.get(), std::nullopt);
}

TEST_F(ControllerTest, DisconnectWithoutAnyProfileOnlyTogglesTheFlag) {
  auto& tunnel = make();
  std::vector<bool> seen;
  // Reads the current value inside the callback and ignores the argument, so the list records what
  // a screen would see at each change.
  tunnel.disconnecting.observe([&](const bool&) { seen.push_back(tunnel.disconnecting.get()); });
  run([&] { return tunnel.disconnect(); });
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(tunnel.lastError.get(), std::nullopt);
}

TEST_F(ControllerTest, StalledConnectIsShownAfterTheRecheck) {
  auto& tunnel = make();
  tunnel.relaysChanged(kRelays);
  // Must be removed before the toggle. A snapshot answered by the tunnel would otherwise take part
  // in what is shown, and the stall has to come from the controller's own timing.
  service.provider = nullptr;  // the tunnel never answers
  run([&] { return tunnel.loadProfile(); });
  run([&] { return tunnel.toggle(); });
  tunnel.refresh();
  EXPECT_EQ(tunnel.snapshot.get().phase, TunnelSnapshot::Phase::racing);
  EXPECT_EQ(tunnel.snapshot.get().detail, std::nullopt);
  // At 15 s nothing has looked again, so no detail is shown yet. The recheck falls due at 15.5 s,
  // just past the display's limit, and adds the detail while the phase stays racing.
  clock.advance(15);
  EXPECT_EQ(tunnel.snapshot.get().detail, std::nullopt);
  clock.advance(0.5);
  EXPECT_EQ(tunnel.snapshot.get().phase, TunnelSnapshot::Phase::racing);
  EXPECT_EQ(tunnel.snapshot.get().detail, "connect_stalled");
}

TEST_F(ControllerTest, ConnectedBeforeTheRecheckCancelsIt) {
  auto& tunnel = make();
  tunnel.relaysChanged(kRelays);
  run([&] { return tunnel.loadProfile(); });
  run([&] { return tunnel.toggle(); });
  tunnel.refresh();
  ASSERT_TRUE(tunnel.connectingSince());
  // The answer is prepared before the status changes, because the controller asks for a snapshot
  // in response to that change.
  tunnelSnapshot.phase = TunnelSnapshot::Phase::connected;
  tunnelSnapshot.relayId = "se-1";
  service.setStatus(tunnel.manager()->profile.identifier, ne::Status::connected);
  clock.advance(1);
  EXPECT_EQ(tunnel.connectingSince(), std::nullopt);
  EXPECT_EQ(tunnel.snapshot.get().phase, TunnelSnapshot::Phase::connected);
  EXPECT_TRUE(tunnel.showsKillSwitchOffer.get());
  EXPECT_TRUE(VESKARShared::killSwitchOffered());
  // Together with the second above this makes 21 s, well past the 15.5 s at which a recheck left
  // running would have fired.
  clock.advance(20);
  EXPECT_EQ(tunnel.snapshot.get().detail, std::nullopt);
}

class SecretsDeliveryTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // Written straight to the store and not through the watch, so filling it does not count as a
    // change of secrets.
    for (SecretItem item : TunnelSecretsWatch::tunnelItems) {
      ASSERT_TRUE(store->write(bytes("old"), item));
    }
  }
  // A controller whose profile is stored and whose first delivery has gone.
  TunnelController& prepared(bool running, bool held) {
    // Written before the controller exists, as an earlier launch would have left it. It decides
    // whether a later clear has anything to remove from the extension.
    app::AppDefaults::standard().set(app::AppDefaults::secretsHeldByExtensionKey, Value(held));
    auto& tunnel = make();
    tunnel.secrets = watch;
    tunnel.relaysChanged(kRelays);
    // The secrets and the relays must both be set by now, or the start would carry no secrets or
    // not happen at all.
    run([&] { return tunnel.toggle(); });  // creates the profile, starts with the secrets
    if (!running) service.setStatus(tunnel.manager()->profile.identifier, ne::Status::disconnected);
    tunnel.startSecretsDelivery();
    // One second covers the 0.3 s gathering time of the first delivery. Messages and starts are
    // then cleared, so a test counts only what its own changes cause.
    clock.advance(1);
    service.messages.clear();
    service.starts.clear();
    return tunnel;
  }
  // Removes the items through the watch at 0, 0.1 and 0.2 s, each within the 0.3 s gathering time
  // of the one before. No time passes after the last, so callers measure the delay from there.
  void deleteTunnelItemsQuickly() {
    watch->remove(SecretItem::wgDevice);
    clock.advance(0.1);
    watch->remove(SecretItem::tokenCredential);
    clock.advance(0.1);
    watch->remove(SecretItem::prefetchedTokens);
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Needs the store to be built already, so it has to stay declared after it.
  std::shared_ptr<TunnelSecretsWatch> watch = TunnelSecretsWatch::create(store);
};

TEST_F(SecretsDeliveryTest, BurstOfDeletesWhileRunningGoesAsOneMessage) {
  auto& tunnel = prepared(true, true);
  const auto generation = tunnel.secretsOutbox().generation;
  deleteTunnelItemsQuickly();
  // This is 0.49 s after the first delete but only 0.29 s after the last, and nothing has been
  // sent: each change starts the delay anew. The next 0.01 s completes it.
  clock.advance(0.29);
  EXPECT_TRUE(service.messages.empty());
  clock.advance(0.01);
  ASSERT_EQ(messageKinds(), (std::vector<std::string>{"secrets"}));
  auto message = TunnelAppMessage::decode(service.messages[0].data);
  // Each delete raises the generation by one, while only the final state is sent. The receipt for
  // that generation settles all three at once.
  EXPECT_EQ(message->secrets->generation, generation + 3);
  EXPECT_TRUE(message->secrets->isClear());
  EXPECT_TRUE(message->secrets->dropTokens);
  EXPECT_EQ(tunnel.secretsOutbox().delivered, generation + 3);
  EXPECT_FALSE(tunnel.secretsOutbox().heldByExtension);
  // The receipt's word on what the extension holds is kept for the next launch.
  EXPECT_EQ(app::AppDefaults::standard().object(app::AppDefaults::secretsHeldByExtensionKey),
            Value(false));
}

TEST_F(SecretsDeliveryTest, BurstOfDeletesWhileStoppedIsOneClearOnlyStart) {
  auto& tunnel = prepared(false, true);
  deleteTunnelItemsQuickly();
  clock.advance(0.3);
  const auto kinds = messageKinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "secrets"), 0);
  ASSERT_EQ(service.starts.size(), 1u);
  const auto& options = *service.starts[0].options;
  // The secrets are the only option, with no relay and no startedBy, which is what sets a
  // clear-only start apart from a connect.
  ASSERT_EQ(options.size(), 1u);
  auto update = TunnelSecretsUpdate::decode(*options.at("veskar.secrets").asData());
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->isClear());
  EXPECT_EQ(linesStartingWith("secrets: clear"),
            (std::vector<std::string>{"secrets: clear-only start"}));
  // Not again for the same generation.
  service.setStatus(tunnel.manager()->profile.identifier, ne::Status::disconnected);
  // The delivery is still asked for, but the controller remembers the generation it last tried a
  // clear-only start for. Without that, a stopped tunnel would be started again at each attempt.
  tunnel.deliverSecrets();
  clock.advance(1);
  EXPECT_EQ(service.starts.size(), 1u);
}

// With nothing held by the extension there is nothing to erase, so the outbox counts the clear as
// delivered without waking the tunnel.
TEST_F(SecretsDeliveryTest, ClearingTheExtensionDoesNotHoldIsOnlyMarked) {
  auto& tunnel = prepared(false, false);
  deleteTunnelItemsQuickly();
  clock.advance(1);
  EXPECT_TRUE(service.messages.empty());
  EXPECT_TRUE(service.starts.empty());
  EXPECT_FALSE(tunnel.secretsOutbox().needsDelivery());
}

TEST_F(SecretsDeliveryTest, ReceiptSetsHeldByExtension) {
  app::AppDefaults::standard().set(app::AppDefaults::secretsHeldByExtensionKey, Value(false));
  auto& tunnel = prepared(true, false);
  EXPECT_TRUE(tunnel.secretsOutbox().heldByExtension);
  EXPECT_EQ(app::AppDefaults::standard().object(app::AppDefaults::secretsHeldByExtensionKey),
            Value(true));
  // A receipt that says nothing was stored leaves the delivery due.
  storeSecrets = false;
  ASSERT_TRUE(watch->write(bytes("new device"), SecretItem::wgDevice));
  clock.advance(0.3);
  EXPECT_TRUE(tunnel.secretsOutbox().needsDelivery());
  EXPECT_EQ(linesStartingWith("secrets: the tunnel"),
            (std::vector<std::string>{"secrets: the tunnel could not store them"}));
}

TEST_F(ControllerTest, ARefusedReloadSaysTheUserIsNotAllowed) {
  auto& tunnel = make();
  connectNew(tunnel);
  // Lets the work that follows the connect finish first, so that the error queued next is met by
  // the reload for the kill-switch change and not by an earlier one.
  clock.advance(1);
  service.loadErrors = {ne::control_error(ne::ControlErrorCode::refused, "not allowed")};
  tunnel.killSwitch = true;
  clock.advance(1);
  EXPECT_FALSE(tunnel.killSwitch.get());
  EXPECT_EQ(tunnel.lastError.get(), TunnelErrorText::notAllowed);
}

TEST_F(ControllerTest, KillSwitchSaveFailureRevertsWithoutASecondSave) {
  auto& tunnel = make();
  const std::string id = connectNew(tunnel);
  clock.advance(1);
  const auto savesBefore = service.saves.size();
  service.saveErrors = {ne::vpn_error(ne::VPNErrorCode::configurationReadWriteFailed)};
  tunnel.killSwitch = true;
  clock.advance(1);
  EXPECT_FALSE(tunnel.killSwitch.get());
  EXPECT_FALSE(VESKARShared::killSwitch());
  // The failed save is the only one. Setting the value back also notifies the controller, and
  // treating that as a new choice would save again and could fail again.
  EXPECT_EQ(service.saves.size(), savesBefore + 1);
  EXPECT_EQ(tunnel.lastError.get(),
            "The VESKAR service couldn\u2019t store the VPN configuration. Try connecting again.");
  // The tunnel heard the change and its reversal.
  const auto kinds = messageKinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "killSwitch"), 2);
}

TEST_F(ControllerTest, KillSwitchOnWithARunningSessionRestartsIt) {
  auto& tunnel = make();
  const std::string id = connectNew(tunnel);
  clock.advance(1);
  tunnel.killSwitch = true;
  clock.advance(1);
  EXPECT_TRUE(VESKARShared::killSwitchChosen());
  EXPECT_TRUE(service.stored(id)->protocolConfiguration->includeAllNetworks);
  // One start is the connect and the other the restart, which is needed for the running session to
  // take up the changed profile. The pending mark is gone because the second start went through.
  EXPECT_EQ(service.starts.size(), 2u);
  EXPECT_FALSE(VESKARShared::restartPending());
  // A restart whose start fails stays pending.
  service.setStatus(id, ne::Status::connected);
  service.startErrors = {ne::vpn_error(ne::VPNErrorCode::connectionFailed)};
  // This setting restarts a running session too. The failed start keeps the mark, so the restart
  // is not forgotten and can be applied later.
  tunnel.excludeLocalNetworks = false;
  clock.advance(1);
  EXPECT_TRUE(VESKARShared::restartPending());
}

// A stored connection may have ended while the application was not running, so it is shown as
// still connecting until the system has been asked. The relay and the time are kept, but the
// transport is dropped as no longer known.
TEST_F(ControllerTest, LaunchShowsAStoredConnectionAsConnecting) {
  TunnelSnapshot stored;
  stored.phase = TunnelSnapshot::Phase::connected;
  stored.relayId = "se-1";
  stored.transport = "masqueH3";
  stored.updatedAt = Date::since2001(1000);
  stored.publish();
  auto shown = TunnelController::launchSnapshot();
  EXPECT_EQ(shown.phase, TunnelSnapshot::Phase::racing);
  EXPECT_EQ(shown.relayId, "se-1");
  EXPECT_EQ(shown.updatedAt, Date::since2001(1000));
  EXPECT_EQ(shown.transport, std::nullopt);
}

TEST_F(ControllerTest, FreshFailureReportsEndAutomaticReconnectionOnlyForSomeCauses) {
  struct Row {
    const char* name;
    const char* detail;
    double reportAfterStart;  // seconds from the app's start to the report
    bool startRefused;
    bool onDemandAfter;
  };
  // At 120 s a timeout is outside the 30 s start window and leaves on-demand on; at 10 s, or with
  // starts refused, it ends it. The code nothing_to_try ends it at any age, except in the last
  // row, where the report was made 5 s before the application started and is ignored.
  const Row rows[] = {
      {"nothing to try, later", "nothing_to_try", 120, false, false},
      {"timeout, later", "timeout", 120, false, true},
      {"timeout, right after the start", "timeout", 10, false, false},
      {"timeout, starts refused", "timeout", 120, true, false},
      {"report older than the start", "nothing_to_try", -5, false, true},
  };
  for (const Row& row : rows) {
    auto& tunnel = make();
    tunnel.relaysChanged(kRelays);
    run([&] { return tunnel.toggle(); });
    const std::string id = tunnel.manager()->profile.identifier;
    ASSERT_TRUE(service.stored(id)->isOnDemandEnabled) << row.name;
    if (row.startRefused) VESKARShared::defaults().set(VESKARShared::startRefusedKey, Value(true));
    VESKARShared::defaults().remove(VESKARShared::userStartAtKey);
    const Date started = *tunnel.startedAt();
    // The clock cannot go back, so for the row with -5 it stays put and only the report's own time
    // lies before the start.
    clock.advance(std::max(row.reportAfterStart, 0.0));
    tunnelSnapshot = TunnelSnapshot();
    tunnelSnapshot.phase = TunnelSnapshot::Phase::failed;
    tunnelSnapshot.detail = row.detail;
    tunnelSnapshot.updatedAt = started + row.reportAfterStart;
    service.setStatus(id, ne::Status::connecting);  // the tunnel answers while it runs
    clock.advance(0.1);
    service.setStatus(id, ne::Status::disconnected);
    clock.advance(1);
    EXPECT_EQ(service.stored(id)->isOnDemandEnabled, row.onDemandAfter) << row.name;
    // The shared defaults outlive the controller, so the mark would otherwise decide the rows that
    // follow.
    VESKARShared::defaults().remove(VESKARShared::startRefusedKey);
    controller.reset();
    service.saves.clear();
  }
}

TEST_F(ControllerTest, UpdateNoticeOnlyForANewBuildAfterAStopForTheUpdate) {
  struct Row {
    const char* name;
    std::optional<std::string> lastBuild;
    bool stoppedForUpdate;
    bool shown;
  };
  // The notice needs both a different earlier build and a stop for the update. On a first launch
  // there is no earlier build to compare, so the stop alone shows nothing.
  const Row rows[] = {
      {"first launch", std::nullopt, true, false},
      {"same build", "7", true, false},
      {"new build, stopped for the update", "6", true, true},
      {"new build, nothing to tell", "6", false, false},
  };
  info::set_values({{"CFBundleVersion", Value("7")}});
  for (const Row& row : rows) {
    auto standard = app::AppDefaults::standard();
    if (row.lastBuild) {
      standard.set(app::AppDefaults::lastLaunchedBuildKey, Value(*row.lastBuild));
    } else {
      standard.remove(app::AppDefaults::lastLaunchedBuildKey);
    }
    VESKARShared::setStoppedForUpdate(row.stoppedForUpdate);
    auto& tunnel = make();
    tunnel.checkBuildChange();
    EXPECT_EQ(tunnel.showsUpdateNotice.get(), row.shown) << row.name;
    // The build is stored and the stop mark cleared in every row, shown or not, so the same update
    // cannot raise the notice at the next launch.
    EXPECT_EQ(standard.string(app::AppDefaults::lastLaunchedBuildKey), "7") << row.name;
    EXPECT_FALSE(VESKARShared::stoppedForUpdate()) << row.name;
  }
}

}  // namespace
}  // namespace veskar
